#include "cache/ContentDecoder.h"

#include <algorithm>
#include <brotli/decode.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace sonavire {
namespace {

constexpr std::size_t kOutBlock = 64 * 1024;

// gzip (with any number of members), and deflate with or without its zlib wrapper.
class TZlibDecoder final : public TContentDecoder {
public:
    explicit TZlibDecoder(bool gzip) : gzip_(gzip) {}
    ~TZlibDecoder() override {
        if (started_) {
            inflateEnd(&z_);
        }
    }

    TStatus Decode(const unsigned char* data, std::size_t size, const TEmit& emit) override {
        while (size > 0 && !ended_) {
            if (finished_) {
                // Another gzip member may follow (its two magic bytes perhaps split between two
                // inputs); anything else after the end is not the body's.
                if (!gzip_) {
                    ended_ = true;
                    break;
                }
                if (heldMagic_) {
                    heldMagic_ = false;
                    if (data[0] != 0x8b) {
                        ended_ = true;
                        break;
                    }
                    inflateReset(&z_);
                    finished_ = false;
                    static constexpr unsigned char kFirstMagic = 0x1f;
                    std::size_t used = 0;
                    if (const TStatus status = Inflate(&kFirstMagic, 1, emit, used);
                        status != TStatus::Ok) {
                        return status;
                    }
                    continue;
                }
                if (data[0] != 0x1f || (size >= 2 && data[1] != 0x8b)) {
                    ended_ = true;
                    break;
                }
                if (size == 1) {
                    heldMagic_ = true;
                    return TStatus::Ok;
                }
                inflateReset(&z_);
                finished_ = false;
            }
            if (!started_ && !Start(data, size)) {
                return TStatus::Failed;
            }
            std::size_t used = 0;
            if (const TStatus status = Inflate(data, size, emit, used); status != TStatus::Ok) {
                return status;
            }
            data += used;
            size -= used;
            if (!finished_ && used == 0) {
                break;
            }
        }
        return ended_ ? TStatus::Ended : TStatus::Ok;
    }

    bool Finished() const override { return finished_; }

private:
    // Inflates from `data` until the input is taken or the stream ends; `used` gets the bytes
    // taken.
    TStatus Inflate(const unsigned char* data, std::size_t size, const TEmit& emit,
                    std::size_t& used) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = chunk;
        do {
            z_.next_out = out_.data();
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = out_.size() - z_.avail_out;
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                error_ = std::string("damaged ") + (gzip_ ? "gzip" : "deflate") + " data" +
                         (z_.msg != nullptr ? std::string(": ") + z_.msg : std::string());
                return TStatus::Failed;
            }
            if (produced > 0 && !emit(out_.data(), produced)) {
                return TStatus::Stopped;
            }
            if (rc == Z_STREAM_END) {
                finished_ = true;
                break;
            }
            if (rc == Z_BUF_ERROR && produced == 0) {
                break; // needs more input
            }
        } while (z_.avail_in > 0 || z_.avail_out == 0);
        used = chunk - z_.avail_in;
        return TStatus::Ok;
    }

    bool Start(const unsigned char* data, std::size_t size) {
        int windowBits = 15 + 16; // gzip
        if (!gzip_) {
            // Servers send deflate both with the zlib wrapper (as the standard says) and raw.
            const bool wrapped =
                size >= 2 && (data[0] & 0x0f) == 8 && ((data[0] << 8) | data[1]) % 31 == 0;
            windowBits = wrapped ? 15 : -15;
        }
        if (inflateInit2(&z_, windowBits) != Z_OK) {
            error_ = "zlib could not start";
            return false;
        }
        started_ = true;
        return true;
    }

    bool gzip_;
    bool started_ = false;
    bool finished_ = false;
    bool ended_ = false;     // data that is not another member followed the end
    bool heldMagic_ = false; // an input ended in 0x1f after a member: perhaps the next one's
    z_stream z_{};
    std::vector<unsigned char> out_ = std::vector<unsigned char>(kOutBlock);
};

class TBrotliDecoder final : public TContentDecoder {
public:
    TBrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~TBrotliDecoder() override {
        if (state_ != nullptr) {
            BrotliDecoderDestroyInstance(state_);
        }
    }

    TStatus Decode(const unsigned char* data, std::size_t size, const TEmit& emit) override {
        if (state_ == nullptr) {
            error_ = "brotli could not start";
            return TStatus::Failed;
        }
        while (!finished_) {
            std::size_t availIn = size;
            const std::uint8_t* nextIn = data;
            std::size_t availOut = out_.size();
            std::uint8_t* nextOut = out_.data();
            const BrotliDecoderResult rc = BrotliDecoderDecompressStream(
                state_, &availIn, &nextIn, &availOut, &nextOut, nullptr);
            const std::size_t produced = out_.size() - availOut;
            if (rc == BROTLI_DECODER_RESULT_ERROR) {
                error_ = std::string("damaged brotli data: ") +
                         BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
                return TStatus::Failed;
            }
            if (produced > 0 && !emit(out_.data(), produced)) {
                return TStatus::Stopped;
            }
            data = nextIn;
            size = availIn;
            if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
                finished_ = true;
            } else if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
                break; // every input byte is taken
            }
        }
        // Data after the end of the stream is not the body's.
        return finished_ && size > 0 ? TStatus::Ended : TStatus::Ok;
    }

    bool Finished() const override { return finished_; }

private:
    BrotliDecoderState* state_;
    bool finished_ = false;
    std::vector<unsigned char> out_ = std::vector<unsigned char>(kOutBlock);
};

// One or more zstd frames.
class TZstdDecoder final : public TContentDecoder {
public:
    TZstdDecoder() : stream_(ZSTD_createDStream()) {
        if (stream_ != nullptr) {
            // A window over 128 MiB is refused: no body we read needs one, and it would be a
            // memory demand the data alone decides.
            ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 27);
        }
    }
    ~TZstdDecoder() override { ZSTD_freeDStream(stream_); }

    TStatus Decode(const unsigned char* data, std::size_t size, const TEmit& emit) override {
        if (stream_ == nullptr) {
            error_ = "zstd could not start";
            return TStatus::Failed;
        }
        ZSTD_inBuffer in{data, size, 0};
        // A full output block may leave more output inside the decoder: ask again until not.
        bool outputFull = false;
        while (in.pos < in.size || outputFull) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(stream_, &out, &in);
            if (ZSTD_isError(rc) != 0) {
                error_ = std::string("damaged zstd data: ") + ZSTD_getErrorName(rc);
                return TStatus::Failed;
            }
            if (out.pos > 0 && !emit(out_.data(), out.pos)) {
                return TStatus::Stopped;
            }
            outputFull = out.pos == out.size;
            frameDone_ = rc == 0;
            started_ = true;
        }
        return TStatus::Ok;
    }

    bool Finished() const override { return started_ && frameDone_; }

private:
    ZSTD_DStream* stream_;
    bool started_ = false;
    bool frameDone_ = false;
    std::vector<unsigned char> out_ = std::vector<unsigned char>(kOutBlock);
};

} // namespace

std::unique_ptr<TContentDecoder> MakeContentDecoder(std::string_view coding, std::string& error) {
    if (coding == "gzip" || coding == "x-gzip") {
        return std::make_unique<TZlibDecoder>(true);
    }
    if (coding == "deflate") {
        return std::make_unique<TZlibDecoder>(false);
    }
    if (coding == "br") {
        return std::make_unique<TBrotliDecoder>();
    }
    if (coding == "zstd") {
        return std::make_unique<TZstdDecoder>();
    }
    error = "unknown Content-Encoding: " + std::string(coding);
    return nullptr;
}

} // namespace sonavire
