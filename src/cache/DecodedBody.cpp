#include "cache/DecodedBody.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace sonavire {
namespace {

// Decoded bytes [Start, Start + Bytes.size()).
struct THeldBytes {
    std::int64_t Start = 0;
    std::string Bytes;

    bool Holds(std::int64_t offset, std::int64_t count) const {
        return offset >= Start && offset + count <= Start + static_cast<std::int64_t>(Bytes.size());
    }
};

// Hands each run of decoded bytes to `take` with its offset in the decoded body.
class TOffsetSink final : public TByteSink {
public:
    using TTake = std::function<bool(std::int64_t offset, const char* data, std::size_t size)>;
    explicit TOffsetSink(TTake take) : take_(std::move(take)) {}

    bool Write(const void* data, std::size_t size) override {
        const bool more = take_(offset_, static_cast<const char*>(data), size);
        offset_ += static_cast<std::int64_t>(size);
        return more;
    }

private:
    TTake take_;
    std::int64_t offset_ = 0;
};

// Appends to `held` what of [offset, offset + size) lies in [from, to).
void Keep(THeldBytes& held, std::int64_t from, std::int64_t to, std::int64_t offset,
          const char* data, std::size_t size) {
    const std::int64_t begin = std::max(from, offset);
    const std::int64_t end = std::min(to, offset + static_cast<std::int64_t>(size));
    if (begin < end) {
        held.Bytes.append(data + (begin - offset), static_cast<std::size_t>(end - begin));
    }
}

class TDecodedSource final : public TBodySource {
public:
    TDecodedSource(const TCacheEntry& entry, const TDecodeLimits& limits,
                   const TDecodedHolding& holding)
        : encoding_(entry.ContentEncoding), limits_(limits), holding_(holding) {
        opened_ = coded_.Open(entry);
        if (!opened_) {
            error_ = coded_.ErrorText();
        }
    }

    // The first decoding: the decoded size, its first bytes and its last ones.
    bool Start() {
        if (!opened_) {
            return false;
        }
        head_ = {};
        tail_ = {};
        const std::int64_t tailBytes = std::max<std::int64_t>(holding_.TailBytes, 0);
        const TCopyResult result =
            Decode([&](std::int64_t offset, const char* data, std::size_t size) {
                Keep(head_, 0, holding_.HeadBytes, offset, data, size);
                // The last bytes so far, trimmed once they are twice what is kept.
                if (tail_.Bytes.empty()) {
                    tail_.Start = offset;
                }
                tail_.Bytes.append(data, size);
                if (static_cast<std::int64_t>(tail_.Bytes.size()) > 2 * tailBytes) {
                    const std::size_t drop =
                        tail_.Bytes.size() - static_cast<std::size_t>(tailBytes);
                    tail_.Bytes.erase(0, drop);
                    tail_.Start += static_cast<std::int64_t>(drop);
                }
                return true;
            });
        if (!Usable(result)) {
            return false;
        }
        size_ = result.BytesWritten;
        return true;
    }

    std::int64_t Size() const override { return size_; }

    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        if (offset < 0) {
            error_ = "negative offset";
            return -1;
        }
        if (offset >= size_ || count == 0) {
            return 0;
        }
        const std::int64_t want = std::min(static_cast<std::int64_t>(count), size_ - offset);
        const THeldBytes* held = nullptr;
        for (const THeldBytes* candidate : {&head_, &tail_, &window_}) {
            if (candidate->Holds(offset, want)) {
                held = candidate;
                break;
            }
        }
        if (held == nullptr) {
            if (!Redecode(offset, want)) {
                return -1;
            }
            held = &window_;
        }
        std::memcpy(buffer, held->Bytes.data() + (offset - held->Start),
                    static_cast<std::size_t>(want));
        return want;
    }

private:
    TCopyResult Decode(TOffsetSink::TTake take) {
        TOffsetSink sink(std::move(take));
        return CopyBody(coded_, encoding_, sink, limits_);
    }

    // A decoding that gave the body's bytes (as far as a cut body runs, or as far as it was
    // wanted); else `error_` says why.
    bool Usable(const TCopyResult& result) {
        switch (result.Status) {
        case TCopyStatus::Complete:
        case TCopyStatus::Stopped:
        case TCopyStatus::Truncated:
            return true;
        default:
            error_ = result.Error.Text();
            return false;
        }
    }

    // Decodes again from the start, holding [offset, offset + max(want, WindowBytes)).
    bool Redecode(std::int64_t offset, std::int64_t want) {
        if (redecodes_ >= holding_.MaxRedecodes) {
            error_ = "the decoded body was read at too many places";
            return false;
        }
        ++redecodes_;
        window_ = {};
        window_.Start = offset;
        const std::int64_t end =
            offset + std::max(want, std::min(holding_.WindowBytes, size_ - offset));
        const TCopyResult result = Decode([&](std::int64_t at, const char* data, std::size_t size) {
            Keep(window_, offset, end, at, data, size);
            return at + static_cast<std::int64_t>(size) < end;
        });
        if (!Usable(result)) {
            window_ = {};
            return false;
        }
        if (!window_.Holds(offset, want)) {
            // The entry changed since the first decoding: it now decodes to fewer bytes.
            error_ = "the decoded body is shorter than it was";
            return false;
        }
        return true;
    }

    TBodyReader coded_;
    std::string encoding_;
    TDecodeLimits limits_;
    TDecodedHolding holding_;
    bool opened_ = false;
    std::int64_t size_ = 0;
    THeldBytes head_, tail_, window_;
    int redecodes_ = 0;
};

} // namespace

bool OpenDecodedBody(const TCacheEntry& entry, TBodyReader& body, const TDecodeLimits& limits,
                     const TDecodedHolding& holding) {
    try {
        body.Close();
        if (ContentCodings(entry.ContentEncoding).empty()) {
            return body.Open(entry);
        }
        auto source = std::make_unique<TDecodedSource>(entry, limits, holding);
        if (!source->Start()) {
            return false;
        }
        return body.Open(std::move(source));
    } catch (...) {
        body.Close();
        return false;
    }
}

} // namespace sonavire
