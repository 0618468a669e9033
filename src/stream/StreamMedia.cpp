#include "stream/StreamMedia.h"

#include <algorithm>
#include <cstring>

namespace sonavire {

bool ParseAdtsHeader(const unsigned char* data, std::size_t size, std::size_t& length,
                     TAudioKey& key) {
    TAdtsHeader header;
    if (!ReadAdtsHeader(data, size, header)) {
        return false;
    }
    length = header.Length;
    key = {TAudioCodec::Aac, header.SampleRate, header.Channels, header.Profile, {}};
    return true;
}

bool ParseMp3Header(const unsigned char* data, std::size_t size, std::size_t& length,
                    TAudioKey& key) {
    TMpegAudioHeader header;
    if (!ReadMpegAudioHeader(data, size, header)) {
        return false;
    }
    length = header.Length;
    key = {TAudioCodec::Mp3, header.SampleRate, header.Channels, 0, {}};
    return true;
}

// ---------------------------------------------------------------------------------------------

bool TAudioFrameFilter::Header(const unsigned char* data, std::size_t size, std::size_t& length,
                               TAudioKey& key) const {
    // Frames of either codec are looked for, also once the key is fixed, so that a change to
    // the other codec is told (KeyChanged) rather than its frames passed over as no frames.
    const TAudioCodec want = expected_;
    if (want != TAudioCodec::Mp3 && ParseAdtsHeader(data, size, length, key)) {
        return true;
    }
    return want != TAudioCodec::Aac && ParseMp3Header(data, size, length, key);
}

bool TAudioFrameFilter::Write(const unsigned char* data, std::size_t size) {
    while (size > 0 && !stopped_) {
        const std::size_t take = std::min(size, kBuffer - used_);
        std::memcpy(buffer_ + used_, data, take);
        used_ += take;
        data += take;
        size -= take;
        // Frames are judged a few kilobytes at a time: fewer passes, less moving of the rest.
        if (used_ >= kDrainAt && !Drain(false)) {
            return false;
        }
    }
    return !stopped_;
}

void TAudioFrameFilter::Break() {
    Drain(false);
    skipped_ += static_cast<std::int64_t>(used_);
    used_ = 0;
}

bool TAudioFrameFilter::Settle() {
    return !stopped_ && Drain(false);
}

bool TAudioFrameFilter::Finish() {
    if (stopped_) {
        return false;
    }
    Drain(true);
    skipped_ += static_cast<std::int64_t>(used_);
    used_ = 0;
    return !stopped_;
}

bool TAudioFrameFilter::Drain(bool final) {
    constexpr std::size_t kHeader = 7; // enough bytes to judge either header
    std::size_t pos = 0;
    // The header at `pos` when the frame before already read it.
    bool known = false;
    std::size_t length = 0;
    TAudioKey key;
    while (!stopped_) {
        const std::size_t left = used_ - pos;
        if (left < kHeader && !final) {
            break;
        }
        if (left == 0) {
            break;
        }
        if (!known && !Header(buffer_ + pos, left, length, key)) {
            ++pos;
            ++skipped_;
            continue;
        }
        known = false;
        if (left < length) {
            if (final) { // a frame cut off at the end
                ++pos;
                ++skipped_;
                continue;
            }
            break;
        }
        // The next frame's header must follow, unless the stream ends here.
        const std::size_t next = pos + length;
        std::size_t nextLength = 0;
        TAudioKey nextKey;
        if (used_ - next >= kHeader) {
            known = Header(buffer_ + next, used_ - next, nextLength, nextKey);
            if (!known && std::memcmp(buffer_ + next, "ID3", 3) != 0) {
                ++pos;
                ++skipped_;
                continue;
            }
        } else if (!final) {
            break;
        }
        if (!key_.Known()) {
            key_ = key;
        } else if (!(key == key_)) {
            keyChanged_ = true;
            stopped_ = true;
            break;
        }
        if (!emit_(buffer_ + pos, length)) {
            stopped_ = true;
            break;
        }
        ++frames_;
        pos = next;
        if (known) {
            length = nextLength;
            key = std::move(nextKey);
        }
    }
    if (pos > 0) {
        std::memmove(buffer_, buffer_ + pos, used_ - pos);
        used_ -= pos;
    }
    return !stopped_;
}

// ---------------------------------------------------------------------------------------------

bool TTsDemuxer::Write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
        if (have_ == 0 && size >= sizeof(packet_) && data[0] == 0x47) {
            // A whole packet in place.
            if (!Packet(data)) {
                return false;
            }
            data += sizeof(packet_);
            size -= sizeof(packet_);
            continue;
        }
        if (have_ == 0) {
            // Find the sync byte: a packet starts with 0x47.
            const auto* sync = static_cast<const unsigned char*>(std::memchr(data, 0x47, size));
            const std::size_t skip = sync == nullptr ? size : static_cast<std::size_t>(sync - data);
            if (skip > 0) {
                skippedBytes_ += static_cast<std::int64_t>(skip);
                if (inPes_) {
                    inPes_ = false;
                    cut_();
                }
                data += skip;
                size -= skip;
                continue;
            }
        }
        const std::size_t take = std::min(size, sizeof(packet_) - have_);
        std::memcpy(packet_ + have_, data, take);
        have_ += take;
        data += take;
        size -= take;
        if (have_ < sizeof(packet_)) {
            break;
        }
        have_ = 0;
        if (!Packet(packet_)) {
            return false;
        }
    }
    return true;
}

void TTsDemuxer::Restart() {
    if (have_ > 0) {
        skippedBytes_ += static_cast<std::int64_t>(have_);
        have_ = 0;
    }
    audioCounter_ = -1;
    inPes_ = false;
    pesHeadUsed_ = 0;
    pesHeadDone_ = false;
    sectionUsed_ = 0;
    sectionPid_ = -1;
}

bool TTsDemuxer::Packet(const unsigned char* p) {
    ++packets_;
    const bool error = (p[1] & 0x80) != 0;
    const bool start = (p[1] & 0x40) != 0;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const int control = (p[3] >> 4) & 3;
    const int counter = p[3] & 15;
    std::size_t offset = 4;
    bool discontinuity = false;
    if (control == 0 || error) {
        ++errors_;
        if (pid == audioPid_ && inPes_) {
            inPes_ = false;
            cut_();
        }
        return true;
    }
    if ((control & 2) != 0) {
        const std::size_t adaptation = p[4];
        if (5 + adaptation > 188) {
            ++errors_;
            return true;
        }
        discontinuity = adaptation > 0 && (p[5] & 0x80) != 0;
        offset = 5 + adaptation;
    }
    if ((control & 1) == 0 || offset >= 188) {
        return true; // no payload
    }
    const unsigned char* payload = p + offset;
    const std::size_t size = 188 - offset;
    if (pid == audioPid_) {
        if (audioCounter_ >= 0 && !discontinuity) {
            if (counter == audioCounter_) {
                return true; // a duplicate packet, sent twice on purpose
            }
            if (counter != ((audioCounter_ + 1) & 15)) {
                ++errors_;
                if (inPes_) {
                    inPes_ = false;
                    cut_();
                }
            }
        }
        audioCounter_ = counter;
        return Pes(payload, size, start);
    }
    if (pid == 0 || pid == pmtPid_) {
        Section(pid, payload, size, start);
    }
    return true;
}

void TTsDemuxer::Section(int pid, const unsigned char* payload, std::size_t size, bool start) {
    if (start) {
        const std::size_t pointer = payload[0];
        if (1 + pointer >= size) {
            sectionUsed_ = 0;
            return;
        }
        payload += 1 + pointer;
        size -= 1 + pointer;
        sectionUsed_ = 0;
        sectionPid_ = pid;
    } else if (sectionPid_ != pid || sectionUsed_ == 0) {
        return; // the rest of a section whose start was not seen
    }
    const std::size_t take = std::min(size, sizeof(section_) - sectionUsed_);
    std::memcpy(section_ + sectionUsed_, payload, take);
    sectionUsed_ += take;
    if (sectionUsed_ < 3) {
        return;
    }
    const std::size_t total =
        3 + ((static_cast<std::size_t>(section_[1] & 0x0F) << 8) | section_[2]);
    if (total > sizeof(section_)) {
        ++errors_;
        sectionUsed_ = 0;
        return;
    }
    if (sectionUsed_ >= total) {
        Table(section_, total, pid == 0);
        sectionUsed_ = 0;
    }
}

void TTsDemuxer::Table(const unsigned char* s, std::size_t size, bool pat) {
    // Both tables end with a CRC-32, not checked: a damaged table gives at worst no audio.
    if (size < 12) {
        return;
    }
    const std::size_t end = size - 4;
    if (pat) {
        if (s[0] != 0x00) {
            return;
        }
        for (std::size_t at = 8; at + 4 <= end; at += 4) {
            const int program = (s[at] << 8) | s[at + 1];
            const int pid = ((s[at + 2] & 0x1F) << 8) | s[at + 3];
            if (program != 0) {
                pmtPid_ = pid;
                return;
            }
        }
        return;
    }
    if (s[0] != 0x02) {
        return;
    }
    const std::size_t programInfo = ((static_cast<std::size_t>(s[10]) & 0x0F) << 8) | s[11];
    for (std::size_t at = 12 + programInfo; at + 5 <= end;) {
        const int type = s[at];
        const int pid = ((s[at + 1] & 0x1F) << 8) | s[at + 2];
        const std::size_t info = ((static_cast<std::size_t>(s[at + 3]) & 0x0F) << 8) | s[at + 4];
        const TAudioCodec audio = type == 0x0F                   ? TAudioCodec::Aac
                                  : type == 0x03 || type == 0x04 ? TAudioCodec::Mp3
                                                                 : TAudioCodec::Unknown;
        if (audio != TAudioCodec::Unknown) {
            if (pid != audioPid_) {
                audioPid_ = pid;
                audioCounter_ = -1;
                inPes_ = false;
            }
            audio_ = audio;
            return;
        }
        at += 5 + info;
    }
}

bool TTsDemuxer::Pes(const unsigned char* payload, std::size_t size, bool start) {
    if (start) {
        inPes_ = true;
        pesHeadUsed_ = 0;
        pesHeadDone_ = false;
    }
    if (!inPes_) {
        return true;
    }
    if (!pesHeadDone_) {
        // Gather the fixed 9 bytes, then the optional fields their last byte counts.
        std::size_t need = pesHeadUsed_ < 9 ? 9 : 9 + pesHead_[8];
        while (size > 0 && pesHeadUsed_ < need) {
            const std::size_t take = std::min(size, need - pesHeadUsed_);
            std::memcpy(pesHead_ + pesHeadUsed_, payload, take);
            pesHeadUsed_ += take;
            payload += take;
            size -= take;
            if (pesHeadUsed_ == 9) {
                if (pesHead_[0] != 0 || pesHead_[1] != 0 || pesHead_[2] != 1 ||
                    (pesHead_[6] & 0xC0) != 0x80) {
                    ++errors_;
                    inPes_ = false;
                    cut_();
                    return true;
                }
                need = 9 + pesHead_[8];
            }
        }
        if (pesHeadUsed_ < need) {
            return true;
        }
        pesHeadDone_ = true;
    }
    if (size == 0) {
        return true;
    }
    return emit_(payload, size);
}

} // namespace sonavire
