// The AES block cipher from OpenSSL's libcrypto.
#include "stream/AesCbc.h"

#include <algorithm>
#include <climits>
#include <openssl/evp.h>

namespace sonavire {

struct TAes128CbcDecryptor::TCipher {
    EVP_CIPHER_CTX* Context = nullptr;
};

std::unique_ptr<TAes128CbcDecryptor::TCipher, void (*)(TAes128CbcDecryptor::TCipher*)>
TAes128CbcDecryptor::MakeCipher(const TAesKey& key, const TAesBlock& iv, std::string& error) {
    auto release = [](TCipher* cipher) {
        EVP_CIPHER_CTX_free(cipher->Context);
        delete cipher;
    };
    std::unique_ptr<TCipher, void (*)(TCipher*)> cipher(new TCipher, release);
    cipher->Context = EVP_CIPHER_CTX_new();
    if (cipher->Context == nullptr ||
        EVP_DecryptInit_ex(cipher->Context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(cipher->Context, 0) != 1) {
        error = "cannot set up AES-128-CBC (libcrypto)";
        return {nullptr, release};
    }
    return cipher;
}

bool TAes128CbcDecryptor::DecryptBlocks(TCipher& cipher, const unsigned char* in, std::size_t size,
                                        unsigned char* out, std::string& error) {
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX / 32 * 16));
        int written = 0;
        if (EVP_DecryptUpdate(cipher.Context, out, &written, in, chunk) != 1 || written != chunk) {
            error = "AES-128-CBC decryption failed (libcrypto)";
            return false;
        }
        in += chunk;
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
    return true;
}

} // namespace sonavire
