// Streaming decoders for the HTTP content codings a cached body may be stored in. The build
// picks one source: ContentDecoder_codecs.cpp (gzip and deflate through zlib, br through
// brotli, zstd through zstd) or ContentDecoder_none.cpp where those libraries are not built in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sonavire {

class TContentDecoder {
public:
    // Ok: every input byte was taken. Stopped: `emit` said so. Failed: damaged data
    // (ErrorText()). Ended: the coded stream has ended and the input that follows it is not part
    // of it: it is not decoded, nor is any input given later.
    enum class TStatus { Ok, Stopped, Failed, Ended };
    // Receives decoded bytes; returns false to stop the decoding.
    using TEmit = std::function<bool(const unsigned char* data, std::size_t size)>;

    virtual ~TContentDecoder() = default;
    // Decodes `size` more input bytes, handing every decoded byte to `emit`. Data after the end
    // of the coded stream that does not continue it (a following gzip member, a following zstd
    // frame) gives Ended, at once: it is never decoded.
    virtual TStatus Decode(const unsigned char* data, std::size_t size, const TEmit& emit) = 0;
    // Whether the coded stream has reached its end.
    virtual bool Finished() const = 0;
    const std::string& ErrorText() const { return error_; }

protected:
    std::string error_;
};

// A decoder for one coding name, lower-case ("gzip", "x-gzip", "deflate", "br", "zstd"); null,
// with `error` saying why, when the coding is unknown or not built in. "identity" is no coding
// and has no decoder.
std::unique_ptr<TContentDecoder> MakeContentDecoder(std::string_view coding, std::string& error);

} // namespace sonavire
