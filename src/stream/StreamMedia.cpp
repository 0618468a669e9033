#include "stream/StreamMedia.h"

#include "cache/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace sonavire {
namespace {

constexpr int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

constexpr int kMp3Rates[3][3] = {{44100, 48000, 32000},  // MPEG-1
                                 {22050, 24000, 16000},  // MPEG-2
                                 {11025, 12000, 8000}};  // MPEG-2.5
constexpr int kMp3Bitrates[2][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, // MPEG-1 layer III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};   // MPEG-2/2.5 layer III

} // namespace

bool ParseAdtsHeader(const unsigned char* data, std::size_t size, std::size_t& length,
                     TAudioKey& key) {
    if (size < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        return false; // sync, layer 00
    }
    const int profile = data[2] >> 6;
    const int rateIndex = (data[2] >> 2) & 15;
    const int channels = ((data[2] & 1) << 2) | (data[3] >> 6);
    const std::size_t frameLength =
        (static_cast<std::size_t>(data[3] & 3) << 11) | (static_cast<std::size_t>(data[4]) << 3) |
        (data[5] >> 5);
    const bool crc = (data[1] & 1) == 0;
    if (rateIndex >= 13 || frameLength < (crc ? 9u : 7u)) {
        return false;
    }
    length = frameLength;
    key = {TStreamAudio::Aac, kAdtsRates[rateIndex], channels, profile, {}};
    return true;
}

bool ParseMp3Header(const unsigned char* data, std::size_t size, std::size_t& length,
                    TAudioKey& key) {
    if (size < 4 || data[0] != 0xFF || (data[1] & 0xE0) != 0xE0) {
        return false;
    }
    const int version = (data[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layer = (data[1] >> 1) & 3;   // 1: layer III
    const int bitrateIndex = data[2] >> 4;
    const int rateIndex = (data[2] >> 2) & 3;
    const int padding = (data[2] >> 1) & 1;
    const int mode = data[3] >> 6;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 ||
        (data[3] & 3) == 2) {
        return false;
    }
    const int row = version == 3 ? 0 : version == 2 ? 1 : 2;
    const int rate = kMp3Rates[row][rateIndex];
    const int bitrate = kMp3Bitrates[version == 3 ? 0 : 1][bitrateIndex] * 1000;
    length = static_cast<std::size_t>((version == 3 ? 144 : 72) * bitrate / rate + padding);
    key = {TStreamAudio::Mp3, rate, mode == 3 ? 1 : 2, 0, {}};
    return true;
}

std::int64_t Id3TagSize(const unsigned char* data, std::size_t size) {
    if (size < 10) {
        return size >= 3 && std::memcmp(data, "ID3", 3) != 0 ? 0 : -1;
    }
    if (std::memcmp(data, "ID3", 3) != 0 || data[3] == 0xFF || data[4] == 0xFF ||
        ((data[6] | data[7] | data[8] | data[9]) & 0x80) != 0) {
        return 0;
    }
    const std::int64_t body = (static_cast<std::int64_t>(data[6]) << 21) | (data[7] << 14) |
                              (data[8] << 7) | data[9];
    const bool footer = (data[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

// ---------------------------------------------------------------------------------------------

bool TAudioFrameFilter::Header(const unsigned char* data, std::size_t size, std::size_t& length,
                               TAudioKey& key) const {
    const TStreamAudio want = key_.Known() ? key_.Audio : expected_;
    if (want != TStreamAudio::Mp3 && ParseAdtsHeader(data, size, length, key)) {
        return true;
    }
    return want != TStreamAudio::Aac && ParseMp3Header(data, size, length, key);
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
    const std::size_t total = 3 + ((static_cast<std::size_t>(section_[1] & 0x0F) << 8) | section_[2]);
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
        const TStreamAudio audio = type == 0x0F                 ? TStreamAudio::Aac
                                   : type == 0x03 || type == 0x04 ? TStreamAudio::Mp3
                                                                  : TStreamAudio::Unknown;
        if (audio != TStreamAudio::Unknown) {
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

// ---------------------------------------------------------------------------------------------

namespace {

// A box of an ISO media file: its type and payload; false when the bytes hold no whole box.
struct TBox {
    std::string_view Type;
    std::string_view Payload;
};

bool NextBox(std::string_view& data, TBox& box) {
    if (data.size() < 8) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::uint64_t size = LoadBE32(p);
    std::size_t header = 8;
    if (size == 1) {
        if (data.size() < 16) {
            return false;
        }
        size = (static_cast<std::uint64_t>(LoadBE32(p + 8)) << 32) | LoadBE32(p + 12);
        header = 16;
    } else if (size == 0) {
        size = data.size();
    }
    if (size < header || size > data.size()) {
        return false;
    }
    box.Type = data.substr(4, 4);
    box.Payload = data.substr(header, static_cast<std::size_t>(size) - header);
    data.remove_prefix(static_cast<std::size_t>(size));
    return true;
}

std::string_view FindBox(std::string_view data, std::string_view type) {
    TBox box;
    while (NextBox(data, box)) {
        if (box.Type == type) {
            return box.Payload;
        }
    }
    return {};
}

// An MPEG-4 descriptor's length (1 to 4 bytes of 7 bits each).
bool DescriptorLength(std::string_view& data, std::size_t& length) {
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (data.empty()) {
            return false;
        }
        const auto byte = static_cast<unsigned char>(data.front());
        data.remove_prefix(1);
        length = (length << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            return length <= data.size();
        }
    }
    return false;
}

// The object type and decoder-specific bytes of an esds payload (without version/flags).
bool EsdsConfig(std::string_view data, int& objectType, std::string_view& config) {
    std::size_t length = 0;
    if (data.empty() || data.front() != 0x03) {
        return false;
    }
    data.remove_prefix(1);
    if (!DescriptorLength(data, length) || length < 3) {
        return false;
    }
    data = data.substr(0, length);
    const auto flags = static_cast<unsigned char>(data[2]);
    std::size_t skip = 3 + ((flags & 0x80) != 0 ? 2 : 0) + ((flags & 0x20) != 0 ? 2 : 0);
    if ((flags & 0x40) != 0) {
        if (data.size() <= skip) {
            return false;
        }
        skip += 1 + static_cast<unsigned char>(data[skip]);
    }
    if (data.size() <= skip || data[skip] != 0x04) {
        return false;
    }
    data.remove_prefix(skip + 1);
    if (!DescriptorLength(data, length) || length < 13) {
        return false;
    }
    data = data.substr(0, length);
    objectType = static_cast<unsigned char>(data[0]);
    data.remove_prefix(13);
    config = {};
    if (!data.empty() && data.front() == 0x05) {
        data.remove_prefix(1);
        if (DescriptorLength(data, length)) {
            config = data.substr(0, length);
        }
    }
    return true;
}

TAudioKey Mp4TrackKey(std::string_view trak) {
    const std::string_view mdia = FindBox(trak, "mdia");
    const std::string_view hdlr = FindBox(mdia, "hdlr");
    if (hdlr.size() < 12 || hdlr.substr(8, 4) != "soun") {
        return {};
    }
    std::string detail;
    const std::string_view tkhd = FindBox(trak, "tkhd");
    const std::size_t idAt = !tkhd.empty() && tkhd[0] == 1 ? 20 : 12;
    if (tkhd.size() >= idAt + 4) {
        detail.append("track ").append(tkhd.substr(idAt, 4));
    }
    const std::string_view mdhd = FindBox(mdia, "mdhd");
    const std::size_t scaleAt = !mdhd.empty() && mdhd[0] == 1 ? 20 : 12;
    if (mdhd.size() >= scaleAt + 4) {
        detail.append(" scale ").append(mdhd.substr(scaleAt, 4));
    }
    const std::string_view stsd = FindBox(FindBox(FindBox(mdia, "minf"), "stbl"), "stsd");
    if (stsd.size() < 8) {
        return {};
    }
    std::string_view entries = stsd.substr(8);
    TBox entry;
    if (!NextBox(entries, entry) || entry.Payload.size() < 28) {
        return {};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(entry.Payload.data());
    TAudioKey key;
    key.Channels = LoadBE16(p + 16);
    key.SampleRate = static_cast<int>(LoadBE32(p + 24) >> 16);
    detail.append(" entry ").append(entry.Type);
    std::string_view children = entry.Payload.substr(28);
    TBox child;
    key.Audio = TStreamAudio::Other;
    if (entry.Type == "mp4a") {
        int objectType = 0;
        std::string_view config;
        const std::string_view esds = FindBox(children, "esds");
        if (esds.size() > 4 && EsdsConfig(esds.substr(4), objectType, config)) {
            key.Audio = objectType == 0x40 || (objectType >= 0x66 && objectType <= 0x68)
                            ? TStreamAudio::Aac
                        : objectType == 0x69 || objectType == 0x6B ? TStreamAudio::Mp3
                                                                   : TStreamAudio::Other;
            detail.append(" object ").append(std::to_string(objectType)).append(" config ").append(config);
        }
    } else {
        key.Audio = entry.Type == "Opus" ? TStreamAudio::Opus
                    : entry.Type == "fLaC" ? TStreamAudio::Flac
                                           : TStreamAudio::Other;
        while (NextBox(children, child)) {
            if (child.Type != "btrt") { // bit rates differ between variants that join
                detail.append(" ").append(child.Type).append(" ").append(child.Payload);
            }
        }
    }
    key.Detail = std::move(detail);
    return key;
}

// EBML: an element id (its length marker kept) and a size (marker removed; all ones: unknown).
bool EbmlVint(std::string_view& data, std::uint64_t& value, bool keepMarker, bool& unknown) {
    if (data.empty()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(data[0]);
    int length = 1;
    while (length <= 8 && (first & (0x80 >> (length - 1))) == 0) {
        ++length;
    }
    if (length > 8 || data.size() < static_cast<std::size_t>(length)) {
        return false;
    }
    value = keepMarker ? first : first & (0xFF >> length);
    bool allOnes = (value == (0xFFu >> length));
    for (int i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
        allOnes = allOnes && byte == 0xFF;
        value = (value << 8) | byte;
    }
    unknown = !keepMarker && allOnes;
    data.remove_prefix(static_cast<std::size_t>(length));
    return true;
}

struct TEbml {
    std::uint64_t Id = 0;
    std::string_view Payload;
};

bool NextEbml(std::string_view& data, TEbml& element) {
    bool unknown = false;
    std::uint64_t size = 0;
    if (!EbmlVint(data, element.Id, true, unknown) || !EbmlVint(data, size, false, unknown)) {
        return false;
    }
    if (unknown || size > data.size()) {
        if (!unknown && element.Id != 0x18538067) {
            return false; // only the segment may run past what the init holds
        }
        size = data.size();
    }
    element.Payload = data.substr(0, static_cast<std::size_t>(size));
    data.remove_prefix(static_cast<std::size_t>(size));
    return true;
}

std::uint64_t EbmlUnsigned(std::string_view data) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    return value;
}

double EbmlFloat(std::string_view data) {
    const std::uint64_t bits = EbmlUnsigned(data);
    if (data.size() == 4) {
        float f;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        return f;
    }
    if (data.size() == 8) {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    return 0;
}

} // namespace

TAudioKey Mp4InitKey(std::string_view init) {
    std::string_view moov = FindBox(init, "moov");
    TBox box;
    while (NextBox(moov, box)) {
        if (box.Type == "trak") {
            TAudioKey key = Mp4TrackKey(box.Payload);
            if (key.Known()) {
                return key;
            }
        }
    }
    return {};
}

TAudioKey WebmInitKey(std::string_view init) {
    TEbml element;
    std::string_view segment;
    while (NextEbml(init, element)) {
        if (element.Id == 0x18538067) {
            segment = element.Payload;
            break;
        }
    }
    std::string_view tracks;
    while (NextEbml(segment, element)) {
        if (element.Id == 0x1654AE6B) {
            tracks = element.Payload;
            break;
        }
        if (element.Id == 0x1F43B675) {
            break; // a cluster: no tracks before the media
        }
    }
    while (NextEbml(tracks, element)) {
        if (element.Id != 0xAE) {
            continue;
        }
        std::string_view entry = element.Payload;
        TEbml field;
        std::uint64_t type = 0;
        std::string codec, detail;
        TAudioKey key;
        while (NextEbml(entry, field)) {
            switch (field.Id) {
            case 0x83: type = EbmlUnsigned(field.Payload); break;
            case 0xD7: detail.append("track ").append(std::to_string(EbmlUnsigned(field.Payload))); break;
            case 0x86: codec = std::string(field.Payload.substr(0, 64)); break;
            case 0x63A2: detail.append(" private ").append(field.Payload); break;
            case 0xE1: {
                std::string_view audio = field.Payload;
                TEbml item;
                while (NextEbml(audio, item)) {
                    if (item.Id == 0xB5) {
                        const double rate = EbmlFloat(item.Payload);
                        key.SampleRate = rate > 0 && rate < 1e7 ? static_cast<int>(rate) : 0;
                    } else if (item.Id == 0x9F) {
                        key.Channels = static_cast<int>(std::min<std::uint64_t>(
                            EbmlUnsigned(item.Payload), 255));
                    }
                }
                break;
            }
            default: break;
            }
        }
        if (type != 2) {
            continue;
        }
        key.Audio = codec == "A_OPUS"     ? TStreamAudio::Opus
                    : codec == "A_VORBIS" ? TStreamAudio::Vorbis
                    : codec == "A_AAC"    ? TStreamAudio::Aac
                                          : TStreamAudio::Other;
        key.Detail = codec + " " + detail;
        return key;
    }
    return {};
}

} // namespace sonavire
