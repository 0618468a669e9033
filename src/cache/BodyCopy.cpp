#include "cache/BodyCopy.h"

#include "cache/ContentDecoder.h"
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

TCopyResult CopyBody(TBodyReader& body, std::string_view contentEncoding, TByteSink& sink,
                     const TDecodeLimits& limits) {
    TCopyResult result;
    const std::vector<std::string> codings = ContentCodings(contentEncoding);
    if (codings.size() > kMaxCodings) {
        result.ErrorText = "too many content codings: " + std::string(contentEncoding);
        return result;
    }
    // Decoders run in the reverse order of the codings' application.
    std::vector<std::unique_ptr<TContentDecoder>> decoders;
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        decoders.push_back(MakeContentDecoder(*it, result.ErrorText));
        if (decoders.back() == nullptr) {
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
    TContentDecoder::TEmit toSink = [&](const unsigned char* data, std::size_t size) {
        if (static_cast<std::int64_t>(size) > limit - result.BytesWritten) {
            overLimit = true;
            return false;
        }
        result.BytesWritten += static_cast<std::int64_t>(size);
        if (!sink.Write(data, size)) {
            sinkStopped = true;
            return false;
        }
        return true;
    };
    // Chain the stages: each decoder's output is the next one's input.
    std::vector<TContentDecoder::TEmit> stages(decoders.size() + 1);
    stages.back() = toSink;
    TContentDecoder::TStatus failure = TContentDecoder::TStatus::Ok;
    std::string failureText;
    for (std::size_t i = decoders.size(); i-- > 0;) {
        stages[i] = [&, i](const unsigned char* data, std::size_t size) {
            const TContentDecoder::TStatus status = decoders[i]->Decode(data, size, stages[i + 1]);
            if (status == TContentDecoder::TStatus::Failed && failure == TContentDecoder::TStatus::Ok) {
                failure = status;
                failureText = decoders[i]->ErrorText();
            }
            return status == TContentDecoder::TStatus::Ok;
        };
    }

    std::size_t blockSize = static_cast<std::size_t>(
        std::clamp<std::int64_t>(encoded, 1, static_cast<std::int64_t>(kReadBlock)));
    if (decoders.empty()) {
        // Without a coding, what the sink takes is what is read: a head of 64 KiB reads 64 KiB.
        blockSize = std::clamp<std::size_t>(sink.Room(), 1, blockSize);
    }
    std::vector<unsigned char> block(blockSize);
    bool stopped = false;
    while (result.BytesRead < encoded && !stopped) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(encoded - result.BytesRead, static_cast<std::int64_t>(block.size())));
        const std::int64_t got = body.ReadAt(result.BytesRead, block.data(), want);
        if (got <= 0) {
            result.ErrorText = got < 0 ? "cannot read the body: " + body.ErrorText()
                                       : "the body's file is shorter than the entry says";
            return result;
        }
        result.BytesRead += got;
        stopped = !stages.front()(block.data(), static_cast<std::size_t>(got));
    }
    if (overLimit) {
        result.ErrorText = "the decoded body exceeds " + std::to_string(limit) +
                           " bytes (from " + std::to_string(encoded) +
                           " coded bytes): not decoded further";
        return result;
    }
    if (failure == TContentDecoder::TStatus::Failed) {
        result.ErrorText = failureText;
        return result;
    }
    if (sinkStopped) {
        result.Status = TCopyStatus::Stopped;
        return result;
    }
    const bool allEnded = std::all_of(decoders.begin(), decoders.end(),
                                      [](const auto& d) { return d->Finished(); });
    result.Status = allEnded ? TCopyStatus::Complete : TCopyStatus::Truncated;
    if (!allEnded) {
        result.ErrorText = "the coded body ends before its coded stream does";
    }
    return result;
}

bool ReadBodyHead(TBodyReader& body, std::string_view contentEncoding, std::size_t count,
                  std::string& head, std::string* error) {
    head.clear();
    if (count == 0) {
        return true;
    }
    TStringSink sink(head, count);
    const TCopyResult result = CopyBody(body, contentEncoding, sink);
    if (result.Status == TCopyStatus::Failed && head.empty()) {
        if (error != nullptr) {
            *error = result.ErrorText;
        }
        return false;
    }
    return true;
}

} // namespace sonavire
