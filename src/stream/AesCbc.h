// AES-128 in CBC mode with PKCS#7 padding, decryption only: the "AES-128" method of HLS, where
// each segment is encrypted whole. The block cipher is the system's (OpenSSL's libcrypto on
// Linux, BCrypt on Windows: one source per OS); the chaining of calls and the padding are here.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace sonavire {

using TAesKey = std::array<unsigned char, 16>;
using TAesBlock = std::array<unsigned char, 16>;

class TAes128CbcDecryptor {
public:
    TAes128CbcDecryptor();
    ~TAes128CbcDecryptor();
    TAes128CbcDecryptor(const TAes128CbcDecryptor&) = delete;
    TAes128CbcDecryptor& operator=(const TAes128CbcDecryptor&) = delete;

    // Starts a message with this key and initialisation vector. False (ErrorText) when the
    // system's cipher cannot be set up.
    bool Start(const TAesKey& key, const TAesBlock& iv);
    // Decrypts the next `size` bytes of ciphertext; appends the plaintext known so far to `out`
    // (the last block is held back until Finish, since it carries the padding). False on a
    // cipher failure.
    bool Update(const unsigned char* data, std::size_t size, std::string& out);
    // Ends the message: appends the last block without its padding. False when the ciphertext
    // was not a whole number of blocks or the padding is not valid PKCS#7 (wrong key or IV, or
    // a damaged segment).
    bool Finish(std::string& out);
    const std::string& ErrorText() const { return error_; }

private:
    struct TCipher; // the system's cipher (per OS)
    // Per OS: sets up the cipher; decrypts whole blocks, chaining from the previous call.
    static std::unique_ptr<TCipher, void (*)(TCipher*)>
    MakeCipher(const TAesKey& key, const TAesBlock& iv, std::string& error);
    static bool DecryptBlocks(TCipher& cipher, const unsigned char* in, std::size_t size,
                              unsigned char* out, std::string& error);

    std::unique_ptr<TCipher, void (*)(TCipher*)> cipher_;
    std::string pending_; // ciphertext not yet a whole block, and the held-back last block
    std::string error_;
};

} // namespace sonavire
