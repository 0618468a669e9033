// The AES block cipher from the system's BCrypt (Windows Vista and later).
#include <windows.h>

#include "stream/AesCbc.h"

#include <algorithm>
#include <bcrypt.h>
#include <climits>
#include <vector>

namespace sonavire {

struct TAes128CbcDecryptor::TCipher {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_KEY_HANDLE Key = nullptr;
    std::vector<UCHAR> KeyObject;
    UCHAR Iv[16] = {}; // BCrypt carries the chain here from one call to the next
};

std::unique_ptr<TAes128CbcDecryptor::TCipher, void (*)(TAes128CbcDecryptor::TCipher*)>
TAes128CbcDecryptor::MakeCipher(const TAesKey& key, const TAesBlock& iv, std::string& error) {
    auto release = [](TCipher* cipher) {
        if (cipher->Key != nullptr) {
            BCryptDestroyKey(cipher->Key);
        }
        if (cipher->Algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(cipher->Algorithm, 0);
        }
        delete cipher;
    };
    std::unique_ptr<TCipher, void (*)(TCipher*)> cipher(new TCipher, release);
    std::copy(iv.begin(), iv.end(), cipher->Iv);
    DWORD objectSize = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&cipher->Algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            BCryptSetProperty(cipher->Algorithm, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                              sizeof(BCRYPT_CHAIN_MODE_CBC), 0)) ||
        !BCRYPT_SUCCESS(BCryptGetProperty(cipher->Algorithm, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&objectSize), sizeof(objectSize),
                                          &got, 0))) {
        error = "cannot set up AES-128-CBC (BCrypt)";
        return {nullptr, release};
    }
    cipher->KeyObject.resize(objectSize);
    if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(
            cipher->Algorithm, &cipher->Key, cipher->KeyObject.data(), objectSize,
            const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0))) {
        error = "cannot set up the AES-128 key (BCrypt)";
        return {nullptr, release};
    }
    return cipher;
}

bool TAes128CbcDecryptor::DecryptBlocks(TCipher& cipher, const unsigned char* in, std::size_t size,
                                        unsigned char* out, std::string& error) {
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX / 32 * 16));
        ULONG written = 0;
        if (!BCRYPT_SUCCESS(BCryptDecrypt(cipher.Key, const_cast<PUCHAR>(in), chunk, nullptr,
                                          cipher.Iv, sizeof(cipher.Iv), out, chunk, &written, 0)) ||
            written != chunk) {
            error = "AES-128-CBC decryption failed (BCrypt)";
            return false;
        }
        in += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

} // namespace sonavire
