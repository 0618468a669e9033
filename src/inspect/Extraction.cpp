#include "inspect/Extraction.h"

#include "cache/BodyCopy.h"
#include "cache/BodyReader.h"
#include "stream/CacheStreams.h"
#include "util/zepNewFile.h"
#include "util/zepText.h"

namespace sonavire {
namespace {

// Writes what a copy takes in to a new file.
class TNewFileSink final : public TByteSink {
public:
    explicit TNewFileSink(TNewFile& file) : file_(file) {}
    bool Write(const void* data, std::size_t size) override { return file_.Write(data, size); }

private:
    TNewFile& file_;
};

// A stream's segments joined into `target`.
TExtractResult ExtractStream(const TMusicFacts& facts, const std::string& target,
                             bool failIfExists) {
    TExtractResult result;
    if (facts.Stream.Encrypted) {
        result.Error = MakeError(TErrorCode::Encrypted, TErrorStep::None, {});
        return result;
    }
    TNewFile file;
    if (!file.Create(target, failIfExists)) {
        result.Error = file.Error();
        return result;
    }
    TNewFileSink sink(file);
    TCacheFolderLookup lookup(ExtractFilePath(facts.Entry.FilePath));
    const TAssembleResult joined = AssembleStream(facts.Stream, lookup, sink);
    if (joined.Status == TAssembleStatus::Encrypted || joined.Status == TAssembleStatus::Failed ||
        joined.Status == TAssembleStatus::Stopped || joined.BytesWritten == 0) {
        if (file.Error()) {
            result.Error = file.Error();
        } else if (joined.Status == TAssembleStatus::Encrypted) {
            result.Error = MakeError(TErrorCode::Encrypted, TErrorStep::None, {});
        } else if (joined.Error) {
            result.Error = joined.Error;
        } else {
            result.Error = ReaderError(TErrorCode::Other, "nothing of the stream joins");
        }
        return result;
    }
    if (!file.Commit()) {
        result.Error = file.Error();
        return result;
    }
    result.Bytes = joined.BytesWritten;
    result.Status = joined.Status == TAssembleStatus::Complete && facts.Complete()
                        ? TExtractStatus::Whole
                        : TExtractStatus::Partial;
    return result;
}

} // namespace

TExtractResult ExtractBody(const TMusicFacts& facts, const std::string& target, bool failIfExists) {
    // A body kept in a file of many (an SQL cache's shard) is read through one connection.
    const TContainerReadScope oneCopy(TReadScopeKind::OneCopy);
    if (facts.IsStream()) {
        return ExtractStream(facts, target, failIfExists);
    }
    TExtractResult result;
    if (facts.IsEntry() && !facts.IsMusicEntry()) {
        result.Error = ReaderError(TErrorCode::NotMusic, "the entry's body holds no music");
        return result;
    }
    TBodyReader body;
    const bool opened =
        facts.IsEntry() ? body.Open(facts.Entry) : body.OpenFile(facts.Entry.FilePath);
    if (!opened) {
        // The body reader says why in words only.
        result.Error = ReaderError(TErrorCode::Io, body.ErrorText());
        return result;
    }
    TNewFile file;
    if (!file.Create(target, failIfExists)) {
        result.Error = file.Error();
        return result;
    }
    TNewFileSink sink(file);
    const TCopyResult copy = CopyBody(body, facts.Entry.ContentEncoding, sink);
    if (copy.Status == TCopyStatus::Failed || copy.Status == TCopyStatus::Stopped ||
        copy.Status == TCopyStatus::TooLarge || copy.Status == TCopyStatus::Damaged) {
        // A write that failed is the target's; else the copy's (TooLarge, Damaged, ...).
        result.Error = file.Error() ? file.Error() : copy.Error;
        return result;
    }
    if (facts.IsEntry() && copy.BytesWritten == 0) {
        // The body has gone since it was judged, or it decodes to nothing.
        result.Error =
            ReaderError(TErrorCode::NotMusic, "the entry's body holds no bytes of music");
        return result;
    }
    if (!file.Commit()) {
        result.Error = file.Error();
        return result;
    }
    result.Bytes = copy.BytesWritten;
    result.Status = copy.Status == TCopyStatus::Complete && facts.Complete()
                        ? TExtractStatus::Whole
                        : TExtractStatus::Partial;
    return result;
}

} // namespace sonavire
