#include "util/zepWin32.h"

#include "util/zepStream.h"

#include <algorithm>

namespace sonavire {
namespace {
HANDLE AsHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}
} // namespace

TFileStream::~TFileStream() {
    Close();
}

bool TFileStream::Open(const std::string& fileName, TShare share) {
    Close();
    held_ = false;
    fileName_ = fileName;
    const DWORD shareMode = share == TShare::DenyWrite
                                ? FILE_SHARE_READ
                                : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(WidePath(fileName).c_str(), GENERIC_READ, shareMode, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        error_ = SystemError(TErrorStep::Read, fileName, error);
        held_ = error_.Code == TErrorCode::Held; // a sharing or lock violation
        return false;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        // A pipe or a device reached by name: not a file to read.
        CloseHandle(h);
        error_ = MakeError(TErrorCode::NotRegularFile, TErrorStep::Read, fileName);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    writesAtOpen_ = Writes();
    error_ = {};
    return true;
}

void TFileStream::Close() {
    if (IsOpen()) {
        CloseHandle(AsHandle(handle_));
        handle_ = kNoHandle;
    }
    kept_ = nullptr;
    keptLength_ = 0;
    keptWhole_ = false;
}

std::int64_t TFileStream::Size() const {
    LARGE_INTEGER size{};
    if (!IsOpen() || !GetFileSizeEx(AsHandle(handle_), &size)) {
        return -1;
    }
    return size.QuadPart;
}

TFileStream::TWrites TFileStream::Writes() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsOpen() || !GetFileInformationByHandle(AsHandle(handle_), &info)) {
        return {};
    }
    const auto join = [](DWORD high, DWORD low) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    };
    return {join(info.nFileSizeHigh, info.nFileSizeLow),
            join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
}

std::int64_t TFileStream::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (!IsOpen() || offset < 0) {
        return -1;
    }
    if (std::int64_t got = 0; ReadKept(offset, buffer, count, got)) {
        return got;
    }
    held_ = false;
    auto* out = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        OVERLAPPED at{};
        const auto position = static_cast<std::uint64_t>(offset) + total;
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count - total, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(AsHandle(handle_), out + total, want, &got, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            // A range another program has locked (LockFileEx) cannot be read until released.
            held_ = error == ERROR_LOCK_VIOLATION;
            error_ = SystemError(TErrorStep::Read, fileName_, error);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return static_cast<std::int64_t>(total);
}

std::int64_t TFileStream::ReadPiecesAt(std::int64_t offset, std::span<const TPiece> pieces) {
    // Windows reads scattered only into page-aligned buffers of unbuffered files: piece by
    // piece here, gaps passed over without reading them.
    std::int64_t total = 0;
    for (const TPiece& piece : pieces) {
        if (piece.Buffer == nullptr) {
            total += static_cast<std::int64_t>(piece.Count);
            continue;
        }
        const std::int64_t got = ReadAt(offset + total, piece.Buffer, piece.Count);
        if (got < 0) {
            return -1;
        }
        total += got;
        if (static_cast<std::size_t>(got) < piece.Count) {
            break;
        }
    }
    return total;
}

} // namespace sonavire
