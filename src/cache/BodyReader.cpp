#include "cache/BodyReader.h"

#include <algorithm>

namespace sonavire {

bool TBodyReader::Open(const TCacheEntry& entry) {
    Close();
    if (entry.FilePath.empty()) {
        error_ = "the entry has no file";
        return false;
    }
    if (!file_.Open(entry.FilePath, TFileStream::TShare::DenyNone)) {
        error_ = file_.ErrorText();
        return false;
    }
    // Spans are sorted and do not overlap; keep the run that starts at 0 without a hole.
    std::int64_t end = 0;
    for (const TBodySpan& span : entry.Body) {
        if (span.ResourceOffset != end || span.Length <= 0 || span.FileOffset < 0) {
            break;
        }
        spans_.push_back(span);
        end += span.Length;
    }
    size_ = end;
    error_.clear();
    return true;
}

bool TBodyReader::OpenFile(const std::string& fileName) {
    Close();
    if (!file_.Open(fileName, TFileStream::TShare::DenyNone)) {
        error_ = file_.ErrorText();
        return false;
    }
    size_ = std::max<std::int64_t>(file_.Size(), 0);
    if (size_ > 0) {
        spans_.push_back({0, size_, 0});
    }
    error_.clear();
    return true;
}

void TBodyReader::Close() {
    file_.Close();
    spans_.clear();
    size_ = 0;
}

std::int64_t TBodyReader::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (!IsOpen() || offset < 0) {
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::int64_t done = 0;
    // The span holding `offset`: the last one starting at or before it.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                               [](std::int64_t value, const TBodySpan& span) {
                                   return value < span.ResourceOffset;
                               });
    if (it == spans_.begin()) {
        return 0;
    }
    --it;
    while (count > 0 && it != spans_.end()) {
        const std::int64_t into = offset - it->ResourceOffset;
        if (into >= it->Length) {
            ++it;
            continue;
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), it->Length - into));
        const std::int64_t got = file_.ReadAt(it->FileOffset + into, out, want);
        if (got < 0) {
            error_ = file_.ErrorText();
            return -1;
        }
        done += got;
        out += got;
        offset += got;
        count -= static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < want) {
            break; // the file is shorter than when it was read
        }
    }
    return done;
}

} // namespace sonavire
