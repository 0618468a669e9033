#include "stream/AesCbc.h"

namespace sonavire {

TAes128CbcDecryptor::TAes128CbcDecryptor() : cipher_(nullptr, nullptr) {}

TAes128CbcDecryptor::~TAes128CbcDecryptor() = default;

bool TAes128CbcDecryptor::Start(const TAesKey& key, const TAesBlock& iv) {
    pending_.clear();
    error_.clear();
    cipher_ = MakeCipher(key, iv, error_);
    return cipher_ != nullptr;
}

bool TAes128CbcDecryptor::Update(const unsigned char* data, std::size_t size, std::string& out) {
    if (cipher_ == nullptr) {
        error_ = "the decryption was not started";
        return false;
    }
    pending_.append(reinterpret_cast<const char*>(data), size);
    // Keep at least one whole block back (it may be the last one, holding the padding).
    if (pending_.size() <= 16) {
        return true;
    }
    const std::size_t ready = (pending_.size() - 1) / 16 * 16;
    const std::size_t at = out.size();
    out.resize(at + ready);
    if (!DecryptBlocks(*cipher_, reinterpret_cast<const unsigned char*>(pending_.data()), ready,
                       reinterpret_cast<unsigned char*>(out.data() + at), error_)) {
        out.resize(at);
        return false;
    }
    pending_.erase(0, ready);
    return true;
}

bool TAes128CbcDecryptor::Finish(std::string& out) {
    if (cipher_ == nullptr) {
        error_ = "the decryption was not started";
        return false;
    }
    if (pending_.size() != 16) {
        error_ = "the encrypted data is not a whole number of 16-byte blocks";
        return false;
    }
    unsigned char block[16];
    if (!DecryptBlocks(*cipher_, reinterpret_cast<const unsigned char*>(pending_.data()), 16, block,
                       error_)) {
        return false;
    }
    pending_.clear();
    const unsigned pad = block[15];
    bool valid = pad >= 1 && pad <= 16;
    for (unsigned i = 0; valid && i < pad; ++i) {
        valid = block[15 - i] == pad;
    }
    if (!valid) {
        error_ = "the decrypted data has no valid padding (a wrong key or IV, or damaged data)";
        return false;
    }
    out.append(reinterpret_cast<const char*>(block), 16 - pad);
    return true;
}

} // namespace sonavire
