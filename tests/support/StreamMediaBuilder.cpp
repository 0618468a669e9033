#include "StreamMediaBuilder.h"

namespace sonavire::test {
namespace {

std::string Be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

std::string Box(std::string_view type, std::string_view payload) {
    return Be(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}

std::string Section(int tableId, std::string_view body) {
    // section_syntax_indicator 1, length = body + CRC
    std::string s;
    s.push_back(static_cast<char>(tableId));
    const std::size_t length = body.size() + 4;
    s.push_back(static_cast<char>(0xB0 | ((length >> 8) & 0x0F)));
    s.push_back(static_cast<char>(length & 0xFF));
    s += body;
    s += "\xDE\xAD\xBE\xEF"; // CRC, not checked by the reader
    return s;
}

} // namespace

std::string AdtsFrame(std::size_t payload, unsigned char fill, int rateIndex, int channels,
                      int profile) {
    const std::size_t length = 7 + payload;
    std::string f(7, '\0');
    f[0] = static_cast<char>(0xFF);
    f[1] = static_cast<char>(0xF1); // MPEG-4, layer 0, no CRC
    f[2] = static_cast<char>((profile << 6) | (rateIndex << 2) | ((channels >> 2) & 1));
    f[3] = static_cast<char>(((channels & 3) << 6) | ((length >> 11) & 3));
    f[4] = static_cast<char>((length >> 3) & 0xFF);
    f[5] = static_cast<char>(((length & 7) << 5) | 0x1F);
    f[6] = static_cast<char>(0xFC);
    f.append(payload, static_cast<char>(fill));
    return f;
}

std::string AdtsFrames(int count, int first, int rateIndex) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += AdtsFrame(100 + static_cast<std::size_t>((first + i) % 50),
                         static_cast<unsigned char>(first + i), rateIndex);
    }
    return out;
}

std::string Mp3Frame(unsigned char fill) {
    std::string f = "\xFF\xFB\x90\x44";
    f.append(417 - 4, static_cast<char>(fill));
    return f;
}

std::string Mp3Frames(int count, unsigned seed) {
    std::string frames;
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (int i = 0; i < count; ++i) {
        std::string f = Mp3Frame(0);
        for (std::size_t at = 4; at < f.size(); ++at) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            f[at] = static_cast<char>(x >> 56);
        }
        frames += f;
    }
    return frames;
}

std::string TsPacket(int pid, bool start, int counter, std::string_view payload) {
    std::string p;
    p.push_back(0x47);
    p.push_back(static_cast<char>((start ? 0x40 : 0) | ((pid >> 8) & 0x1F)));
    p.push_back(static_cast<char>(pid & 0xFF));
    if (payload.size() >= 184) {
        p.push_back(static_cast<char>(0x10 | (counter & 15)));
        p.append(payload.substr(0, 184));
        return p;
    }
    // An adaptation field stuffs the packet to 188 bytes.
    p.push_back(static_cast<char>(0x30 | (counter & 15)));
    const std::size_t stuffing = 184 - payload.size() - 1;
    p.push_back(static_cast<char>(stuffing));
    if (stuffing > 0) {
        p.push_back(0x00); // adaptation flags
        p.append(stuffing - 1, static_cast<char>(0xFF));
    }
    p.append(payload);
    return p;
}

std::string TransportStream(std::string_view es, int streamType, std::size_t pesPayload, int pid,
                            int* counter) {
    std::string ts;
    const int pmtPid = 0x1000;
    const std::string pat = Section(0x00, Be(1, 2) + std::string("\xC1\x00\x00", 3) + Be(1, 2) +
                                              Be(0xE000 | pmtPid, 2));
    const std::string pmt =
        Section(0x02, Be(1, 2) + std::string("\xC1\x00\x00", 3) + Be(0xE000 | pid, 2) +
                          Be(0xF000, 2) + std::string(1, static_cast<char>(streamType)) +
                          Be(0xE000 | pid, 2) + Be(0xF000, 2));
    ts += TsPacket(0, true, 0, std::string(1, '\0') + pat);
    ts += TsPacket(pmtPid, true, 0, std::string(1, '\0') + pmt);
    int cc = counter != nullptr ? *counter : 0;
    for (std::size_t at = 0; at < es.size(); at += pesPayload) {
        const std::string_view chunk = es.substr(at, pesPayload);
        std::string pes = std::string("\x00\x00\x01\xC0", 4) + Be(chunk.size() + 8, 2) +
                          std::string("\x80\x80\x05\x21\x00\x01\x00\x01", 8);
        pes += chunk;
        for (std::size_t p = 0; p < pes.size(); p += 184) {
            ts += TsPacket(pid, p == 0, cc, std::string_view(pes).substr(p, 184));
            cc = (cc + 1) & 15;
        }
    }
    if (counter != nullptr) {
        *counter = cc;
    }
    return ts;
}

std::string Id3Timestamp(std::uint64_t pts) {
    const std::string owner("com.apple.streaming.transportStreamTimestamp\0", 45);
    const std::string body = owner + Be(pts, 8);
    const std::string frame = "PRIV" + Be(body.size(), 4) + std::string(2, '\0') + body;
    const std::size_t n = frame.size();
    std::string tag = std::string("ID3\x04\x00\x00", 6);
    tag.push_back(static_cast<char>((n >> 21) & 127));
    tag.push_back(static_cast<char>((n >> 14) & 127));
    tag.push_back(static_cast<char>((n >> 7) & 127));
    tag.push_back(static_cast<char>(n & 127));
    return tag + frame;
}

std::string Mp4Init(int trackId, int timescale, int channels, int sampleRate,
                    std::string_view config) {
    const std::string tkhd = Box("tkhd", std::string(4, '\0') + Be(0, 4) + Be(0, 4) +
                                             Be(trackId, 4) + std::string(68, '\0'));
    const std::string mdhd = Box("mdhd", std::string(4, '\0') + Be(0, 4) + Be(0, 4) +
                                             Be(timescale, 4) + Be(0, 4) + std::string(4, '\0'));
    const std::string hdlr = Box("hdlr", std::string(4, '\0') + Be(0, 4) + "soun" +
                                             std::string(12, '\0') + std::string("sound\0", 6));
    const std::string dsi =
        std::string(1, '\x05').append(1, static_cast<char>(config.size())).append(config);
    const std::string dcd = std::string(1, '\x04').append(1, static_cast<char>(13 + dsi.size())) +
                            "\x40\x15" + std::string(3, '\0') + Be(64000, 4) + Be(64000, 4) + dsi;
    const std::string esd = std::string(1, '\x03').append(1, static_cast<char>(3 + dcd.size())) +
                            Be(1, 2) + std::string(1, '\0') + dcd;
    const std::string esds = Box("esds", std::string(4, '\0') + esd);
    const std::string mp4a =
        Box("mp4a", std::string(6, '\0') + Be(1, 2) + std::string(8, '\0') + Be(channels, 2) +
                        Be(16, 2) + std::string(4, '\0') +
                        Be(static_cast<std::uint64_t>(sampleRate) << 16, 4) + esds);
    const std::string stsd = Box("stsd", std::string(4, '\0') + Be(1, 4) + mp4a);
    const std::string stbl = Box("stbl", stsd);
    const std::string minf = Box("minf", stbl);
    const std::string mdia = Box("mdia", mdhd + hdlr + minf);
    const std::string trak = Box("trak", tkhd + mdia);
    return Box("ftyp", std::string("iso6\0\0\0\0iso6", 12)) +
           Box("moov", Box("mvhd", std::string(100, '\0')) + trak);
}

} // namespace sonavire::test
