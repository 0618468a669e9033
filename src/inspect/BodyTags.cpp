#include "inspect/BodyTags.h"

#include "cache/BodyReader.h"
#include "util/zepText.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tiostream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

namespace sonavire {
namespace {

// TagLib's view of a body (TTagView: its first bytes and its last ones): reads go to the body
// reader, writes are refused.
class TBodyIOStream final : public TagLib::IOStream {
public:
    TBodyIOStream(TBodyReader& body, const TTagView& view) : body_(body), reader_(body, view) {}

    TagLib::FileName name() const override { return "body"; }

    TagLib::ByteVector readBlock(unsigned long length) override {
        const long available = std::max<long>(0, length_ - position_);
        const auto want = static_cast<unsigned int>(
            std::min<unsigned long>(length, static_cast<unsigned long>(available)));
        if (want == 0) {
            return {};
        }
        TagLib::ByteVector block(want);
        const std::int64_t got = reader_.ReadAt(position_, block.data(), want);
        if (got <= 0) {
            return {};
        }
        block.resize(static_cast<unsigned int>(got));
        position_ += static_cast<long>(got);
        return block;
    }

    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return body_.IsOpen(); }

    void seek(long offset, Position p) override {
        // Offsets come from the file's own fields: saturate rather than overflow.
        const long base = p == Beginning ? 0 : p == Current ? position_ : length_;
        long target = 0;
        if (__builtin_add_overflow(base, offset, &target)) {
            target = offset > 0 ? std::numeric_limits<long>::max() : 0;
        }
        position_ = std::max<long>(0, target);
    }

    long tell() const override { return position_; }
    long length() override { return length_; }
    void truncate(long) override {}

private:
    TBodyReader& body_;
    TTagViewReader reader_;
    // PlanTagRead keeps the view within a long's range.
    const long length_ = static_cast<long>(reader_.Length());
    long position_ = 0;
};

// Legacy 8-bit text in ID3 tags (ID3v1 fields, ID3v2 frames marked Latin-1) is, for the users
// of this program, more often the Chinese code page than Latin-1: decode it the way the
// program's own ID3v1 reader does.
std::string LegacyText(const TagLib::ByteVector& data) {
    std::string_view raw(data.data(), data.size());
    raw = raw.substr(0, raw.find('\0'));
    return Trim(AnsiToUtf8(raw));
}

class TLegacyId3v1Handler final : public TagLib::ID3v1::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override {
        return TagLib::String(LegacyText(data), TagLib::String::UTF8);
    }
};

class TLegacyId3v2Handler final : public TagLib::ID3v2::Latin1StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override {
        return TagLib::String(LegacyText(data), TagLib::String::UTF8);
    }
};

void UseLegacyHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        static TLegacyId3v1Handler id3v1;
        static TLegacyId3v2Handler id3v2;
        TagLib::ID3v1::Tag::setStringHandler(&id3v1);
        TagLib::ID3v2::Tag::setLatin1StringHandler(&id3v2);
    });
}

} // namespace

namespace {

std::unique_ptr<TagLib::File> OpenTagFile(TagLib::IOStream* stream, TAudioFormat format) {
    TagLib::ID3v2::FrameFactory* frames = TagLib::ID3v2::FrameFactory::instance();
    switch (format) {
    case TAudioFormat::Mp3:
        return std::make_unique<TagLib::MPEG::File>(stream, frames, false);
    case TAudioFormat::Mp4:
        return std::make_unique<TagLib::MP4::File>(stream, false);
    case TAudioFormat::OggVorbis:
        return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, false);
    case TAudioFormat::OggOpus:
        return std::make_unique<TagLib::Ogg::Opus::File>(stream, false);
    case TAudioFormat::Flac:
        return std::make_unique<TagLib::FLAC::File>(stream, frames, false);
    case TAudioFormat::Wav:
        return std::make_unique<TagLib::RIFF::WAV::File>(stream, false);
    case TAudioFormat::Wma:
        return std::make_unique<TagLib::ASF::File>(stream, false);
    case TAudioFormat::Aac:
    case TAudioFormat::WebM:
    case TAudioFormat::None:
        break;
    }
    return nullptr;
}

std::string Field(const TagLib::String& text) {
    return Trim(text.to8Bit(true));
}

// Fills the fields still empty from `tag`.
void TakeFields(const TagLib::Tag* tag, TMusicTags& tags) {
    if (tag == nullptr) {
        return;
    }
    if (tags.Title.empty()) {
        tags.Title = Field(tag->title());
    }
    if (tags.Artist.empty()) {
        tags.Artist = Field(tag->artist());
    }
    if (tags.Album.empty()) {
        tags.Album = Field(tag->album());
    }
}

} // namespace

bool ReadBodyTags(TBodyReader& body, TAudioFormat format, TMusicTags& tags) {
    tags = TMusicTags{};
    if (!body.IsOpen()) {
        return false;
    }
    try {
        UseLegacyHandlers();
        // Structures over the limits, or a body TagLib would scan to its end, are not handed to
        // it; the others through a view that holds its scans to the first bytes.
        const TTagView view = PlanTagRead(body, format);
        if (!view.Readable) {
            return false;
        }
        TBodyIOStream stream(body, view);
        const std::unique_ptr<TagLib::File> file = OpenTagFile(&stream, format);
        if (file == nullptr || !file->isValid()) {
            return false;
        }
        TakeFields(file->tag(), tags);
        if (format == TAudioFormat::Wav) {
            // A WAV file's tag() is its ID3v2 chunk; its RIFF INFO chunk fills what that leaves.
            TakeFields(static_cast<TagLib::RIFF::WAV::File&>(*file).InfoTag(), tags);
        }
        return true;
    } catch (...) {
        tags = TMusicTags{};
        return false;
    }
}

} // namespace sonavire
