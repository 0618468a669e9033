#include "cache/BodyCopy.h"

#include "cache/ContentDecoder.h"
#include "cache/Crc32.h"
#include "util/zepText.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace sonavire {
namespace {

constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kMaxCodings = 4;

} // namespace

bool TStringSink::Write(const void* data, std::size_t size) {
    const std::size_t room = Room();
    text_.append(static_cast<const char*>(data), std::min(size, room));
    return size < room;
}

std::vector<std::string> ContentCodings(std::string_view contentEncoding) {
    std::vector<std::string> codings;
    while (!contentEncoding.empty()) {
        const std::size_t comma = contentEncoding.find(',');
        std::string coding = LowerCase(Trim(contentEncoding.substr(0, comma)));
        if (!coding.empty() && coding != "identity") {
            codings.push_back(std::move(coding));
        }
        contentEncoding.remove_prefix(comma == std::string_view::npos ? contentEncoding.size()
                                                                      : comma + 1);
    }
    return codings;
}

bool CanDecode(std::string_view contentEncoding) {
    const std::vector<std::string> codings = ContentCodings(contentEncoding);
    if (codings.size() > kMaxCodings) {
        return false;
    }
    std::string error;
    return std::all_of(codings.begin(), codings.end(), [&](const std::string& coding) {
        return MakeContentDecoder(coding, error) != nullptr;
    });
}

namespace {

// Checks the bytes a copy reads, in order from body offset 0, against the stored CRC-32s.
class TCrcChecker {
public:
    explicit TCrcChecker(const std::vector<TBodyCheck>& checks)
        : checks_(Crc32Available() ? checks : std::vector<TBodyCheck>{}) {}

    // Takes body bytes [at, at + size); false when a check they complete fails (Error()).
    bool Take(std::int64_t at, const unsigned char* data, std::size_t size) {
        const std::int64_t end = at + static_cast<std::int64_t>(size);
        while (next_ < checks_.size() && checks_[next_].ResourceOffset < end) {
            const TBodyCheck& check = checks_[next_];
            const std::int64_t from = std::max(at, check.ResourceOffset);
            const std::int64_t to = std::min(end, check.ResourceOffset + check.Length);
            crc_ = UpdateCrc32(crc_, data + (from - at), static_cast<std::size_t>(to - from));
            if (to < check.ResourceOffset + check.Length) {
                break; // the check's bytes go on in the next block
            }
            if (crc_ != check.Crc32) {
                error_ = ReaderError(
                    TErrorCode::Damaged,
                    "the bytes read differ from the CRC-32 the entry stores for body bytes " +
                        std::to_string(check.ResourceOffset) + " to " +
                        std::to_string(check.ResourceOffset + check.Length) +
                        ": the browser changed the entry while it was read, or it is damaged");
                return false;
            }
            crc_ = 0;
            ++next_;
        }
        return true;
    }
    const TError& Error() const { return error_; }

private:
    std::vector<TBodyCheck> checks_;
    std::size_t next_ = 0;
    std::uint32_t crc_ = 0;
    TError error_;
};

} // namespace

namespace {

// CopyBody, checking the bytes read against the stored CRC-32s only with `check`.
TCopyResult CopyBodyChecked(TBodyReader& body, std::string_view contentEncoding, TByteSink& sink,
                            const TDecodeLimits& limits, bool check) {
    TCopyResult result;
    const std::vector<std::string> codings = ContentCodings(contentEncoding);
    if (codings.size() > kMaxCodings) {
        result.Error = ReaderError(TErrorCode::Undecodable,
                                   "too many content codings: " + std::string(contentEncoding));
        return result;
    }
    // Decoders run in the reverse order of the codings' application.
    std::vector<std::unique_ptr<TContentDecoder>> decoders;
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        std::string why;
        decoders.push_back(MakeContentDecoder(*it, why));
        if (decoders.back() == nullptr) {
            result.Error = ReaderError(TErrorCode::Undecodable, std::move(why));
            return result;
        }
    }
    const std::int64_t encoded = body.Size();
    // The limits are about expansion: a body without a coding is copied whatever its size.
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    if (!decoders.empty()) {
        limit = limits.MaxOutput;
        const std::int64_t ratio = std::max<std::int64_t>(limits.MaxRatio, 1);
        if (encoded <= (limit - limits.RatioAllowance) / ratio) {
            limit = std::min(limit, encoded * ratio + limits.RatioAllowance);
        }
    }

    bool overLimit = false;
    bool sinkStopped = false;
    TContentDecoder::TStatus failure = TContentDecoder::TStatus::Ok;
    std::string failureText;
    // Chain the stages: decoder i's output is decoder i + 1's input, the last one's goes to the
    // sink. What each decoder puts out is counted against the limit, so that a stage whose
    // output the next one takes without passing anything on (data after the end of its stream,
    // a header field that never ends) cannot run on for ever either.
    std::vector<std::int64_t> produced(decoders.size(), 0);
    std::vector<TContentDecoder::TEmit> outputs(decoders.size());
    std::vector<TContentDecoder::TEmit> inputs(decoders.size());
    const TContentDecoder::TEmit toSink = [&](const unsigned char* data, std::size_t size) {
        result.BytesWritten += static_cast<std::int64_t>(size);
        if (!sink.Write(data, size)) {
            sinkStopped = true;
            return false;
        }
        return true;
    };
    for (std::size_t i = decoders.size(); i-- > 0;) {
        outputs[i] = [&, i](const unsigned char* data, std::size_t size) {
            if (static_cast<std::int64_t>(size) > limit - produced[i]) {
                overLimit = true;
                return false;
            }
            produced[i] += static_cast<std::int64_t>(size);
            return i + 1 < decoders.size() ? inputs[i + 1](data, size) : toSink(data, size);
        };
        inputs[i] = [&, i](const unsigned char* data, std::size_t size) {
            const TContentDecoder::TStatus status = decoders[i]->Decode(data, size, outputs[i]);
            if (status == TContentDecoder::TStatus::Failed &&
                failure == TContentDecoder::TStatus::Ok) {
                failure = status;
                failureText = decoders[i]->ErrorText();
            }
            // A stage whose stream has ended takes nothing more: the stages before it stop.
            return status == TContentDecoder::TStatus::Ok;
        };
    }
    const TContentDecoder::TEmit& first = decoders.empty() ? toSink : inputs.front();

    std::size_t blockSize = static_cast<std::size_t>(
        std::clamp<std::int64_t>(encoded, 1, static_cast<std::int64_t>(kReadBlock)));
    if (decoders.empty()) {
        // Without a coding, what the sink takes is what is read: a head of 64 KiB reads 64 KiB.
        blockSize = std::clamp<std::size_t>(sink.Room(), 1, blockSize);
    }
    std::vector<unsigned char> block(blockSize);
    static const std::vector<TBodyCheck> kNoChecks;
    TCrcChecker checker(check ? body.Checks() : kNoChecks);
    bool stopped = false;
    while (result.BytesRead < encoded && !stopped) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
            encoded - result.BytesRead, static_cast<std::int64_t>(block.size())));
        const std::int64_t got = body.ReadAt(result.BytesRead, block.data(), want);
        if (got <= 0) {
            // The body reader says why in words only.
            result.Error =
                got < 0
                    ? MakeError(TErrorCode::Io, TErrorStep::Read, "the body", body.ErrorText())
                    : ReaderError(TErrorCode::Io, "the body's file is shorter than the entry says");
            return result;
        }
        stopped = !first(block.data(), static_cast<std::size_t>(got));
        // Checked once handed on, so that a head read for sniffing has its bytes all the same.
        if (!checker.Take(result.BytesRead, block.data(), static_cast<std::size_t>(got))) {
            result.Status = TCopyStatus::Damaged;
            // The body's source may tell more of what is wrong (a database checks its pages).
            result.Error = body.ExplainDamage(checker.Error());
            result.BytesRead += got;
            return result;
        }
        result.BytesRead += got;
    }
    if (overLimit) {
        result.Status = TCopyStatus::TooLarge;
        result.Error =
            ReaderError(TErrorCode::TooLarge, "the decoded body exceeds " + std::to_string(limit) +
                                                  " bytes (from " + std::to_string(encoded) +
                                                  " coded bytes): not decoded further");
        return result;
    }
    if (failure == TContentDecoder::TStatus::Failed) {
        result.Error = ReaderError(TErrorCode::Undecodable, failureText);
        return result;
    }
    if (sinkStopped) {
        result.Status = TCopyStatus::Stopped;
        return result;
    }
    // The decoded body is the innermost coding's stream: whole once that has ended.
    const bool ended = decoders.empty() || decoders.back()->Finished();
    result.Status = ended ? TCopyStatus::Complete : TCopyStatus::Truncated;
    if (!ended) {
        result.Error =
            ReaderError(TErrorCode::Other, "the coded body ends before its coded stream does");
    }
    return result;
}

} // namespace

TCopyResult CopyBody(TBodyReader& body, std::string_view contentEncoding, TByteSink& sink,
                     const TDecodeLimits& limits) {
    return CopyBodyChecked(body, contentEncoding, sink, limits, true);
}

bool ReadBodyHead(TBodyReader& body, std::string_view contentEncoding, std::size_t count,
                  std::string& head, TError* error) {
    head.clear();
    if (count == 0) {
        return true;
    }
    TStringSink sink(head, count);
    // A head is for sniffing: what it shows is taken whether or not the bytes agree with the
    // sums the cache stores, so they are not summed (a copy of the body checks them).
    const TCopyResult result = CopyBodyChecked(body, contentEncoding, sink, {}, false);
    const bool failed = result.Status == TCopyStatus::Failed ||
                        result.Status == TCopyStatus::TooLarge ||
                        result.Status == TCopyStatus::Damaged;
    if (failed && head.empty()) {
        if (error != nullptr) {
            *error = result.Error;
        }
        return false;
    }
    return true;
}

} // namespace sonavire
