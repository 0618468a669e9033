#include "cache/BodyReader.h"

#include "cache/CacheLayouts.h"

#include <algorithm>

namespace sonavire {

TBodyReader::~TBodyReader() = default;

bool TBodyReader::Open(const TCacheEntry& entry) {
    Close();
    errorCode_ = TErrorCode::None;
    if (const TCacheLayout* layout = FindCacheLayout(entry.Layout);
        layout != nullptr && layout->OpenBody != nullptr) {
        // Not byte spans of files (rows of a database): read by its layout.
        std::unique_ptr<TBodySource> source;
        const TLayoutRead opened = layout->OpenBody(entry, source);
        if (!opened.IsRead()) {
            error_ = opened.Error.SystemText;
            errorCode_ = opened.Error.Code;
            return false;
        }
        if (!Open(std::move(source))) {
            return false;
        }
        KeepChecks(entry);
        return true;
    }
    if (entry.FilePath.empty()) {
        error_ = "the entry has no file";
        return false;
    }
    fileNames_.push_back(entry.FilePath);
    fileNames_.insert(fileNames_.end(), entry.SpanFiles.begin(), entry.SpanFiles.end());
    files_.resize(fileNames_.size());
    // The entry's own file is opened now, so that a body whose file has gone fails here.
    files_[0] = std::make_unique<TFileStream>();
    if (!files_[0]->Open(entry.FilePath, TFileStream::TShare::DenyNone)) {
        error_ = files_[0]->ErrorText();
        errorCode_ = files_[0]->Error().Code;
        Close();
        return false;
    }
    // Spans are sorted and do not overlap; keep the run that starts at 0 without a hole.
    std::int64_t end = 0;
    for (const TBodySpan& span : entry.Body) {
        if (span.ResourceOffset != end || span.Length <= 0 || span.FileOffset < 0 ||
            span.File >= fileNames_.size()) {
            break;
        }
        spans_.push_back(span);
        end += span.Length;
    }
    size_ = end;
    KeepChecks(entry);
    open_ = true;
    error_.clear();
    return true;
}

void TBodyReader::KeepChecks(const TCacheEntry& entry) {
    for (const TBodyCheck& check : entry.Checks) {
        const bool inside = check.ResourceOffset >= 0 && check.Length > 0 &&
                            check.ResourceOffset <= size_ - check.Length;
        const bool after =
            checks_.empty() ||
            checks_.back().ResourceOffset + checks_.back().Length <= check.ResourceOffset;
        if (inside && after) {
            checks_.push_back(check);
        }
    }
}

TError TBodyReader::ExplainDamage(const TError& found) {
    return source_ != nullptr ? source_->ExplainDamage(found) : found;
}

bool TBodyReader::OpenFile(const std::string& fileName) {
    Close();
    auto file = std::make_unique<TFileStream>();
    if (!file->Open(fileName, TFileStream::TShare::DenyNone)) {
        error_ = file->ErrorText();
        return false;
    }
    size_ = std::max<std::int64_t>(file->Size(), 0);
    if (size_ > 0) {
        spans_.push_back({0, size_, 0});
    }
    fileNames_.push_back(fileName);
    files_.push_back(std::move(file));
    open_ = true;
    error_.clear();
    return true;
}

bool TBodyReader::Open(std::unique_ptr<TBodySource> source) {
    Close();
    if (source == nullptr) {
        error_ = "no body";
        return false;
    }
    size_ = std::max<std::int64_t>(source->Size(), 0);
    source_ = std::move(source);
    open_ = true;
    error_.clear();
    return true;
}

void TBodyReader::Close() {
    open_ = false;
    source_.reset();
    fileNames_.clear();
    files_.clear();
    spans_.clear();
    checks_.clear();
    size_ = 0;
}

TFileStream* TBodyReader::FileOf(const TBodySpan& span) {
    std::unique_ptr<TFileStream>& file = files_[span.File];
    if (file == nullptr) {
        file = std::make_unique<TFileStream>();
        if (!file->Open(fileNames_[span.File], TFileStream::TShare::DenyNone)) {
            error_ = file->ErrorText();
            file.reset();
            return nullptr;
        }
    }
    return file.get();
}

std::int64_t TBodyReader::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (!open_ || offset < 0) {
        return -1;
    }
    if (source_ != nullptr) {
        if (offset >= size_) {
            return 0;
        }
        count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), size_ - offset));
        const std::int64_t got = source_->ReadAt(offset, buffer, count);
        if (got < 0) {
            error_ = source_->ErrorText();
        }
        return got;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::int64_t done = 0;
    // The span holding `offset`: the last one starting at or before it.
    auto it = SpanFrom(spans_, offset);
    while (count > 0 && it != spans_.end()) {
        const std::int64_t into = offset - it->ResourceOffset;
        if (into >= it->Length) {
            ++it;
            continue;
        }
        // The spans that follow in the same file with small gaps between them (a sparse file's
        // ranges behind their headers) are read with this one in one call.
        pieces_.clear();
        std::size_t run = std::min<std::size_t>(count, static_cast<std::size_t>(it->Length - into));
        pieces_.push_back({out, run});
        const std::int64_t runStart = it->FileOffset + into;
        std::int64_t runEnd = runStart + static_cast<std::int64_t>(run);
        auto last = it;
        while (run < count && last + 1 != spans_.end() && last[1].File == it->File &&
               static_cast<std::int64_t>(run) == last->ResourceOffset + last->Length - offset) {
            const TBodySpan& next = last[1];
            const std::int64_t gap = next.FileOffset - runEnd;
            if (gap < 0 || gap > kMaxReadGap) {
                break;
            }
            const std::size_t take =
                std::min<std::size_t>(count - run, static_cast<std::size_t>(next.Length));
            if (gap > 0) {
                pieces_.push_back({nullptr, static_cast<std::size_t>(gap)});
            }
            pieces_.push_back({out + run, take});
            run += take;
            runEnd = next.FileOffset + static_cast<std::int64_t>(take);
            ++last;
        }
        TFileStream* file = FileOf(*it);
        const std::int64_t got = file == nullptr ? -1 : file->ReadPiecesAt(runStart, pieces_);
        if (got < 0) {
            if (file != nullptr) {
                error_ = file->ErrorText();
            }
            return -1;
        }
        // The body's bytes among those read (the gaps' are not).
        std::size_t data = 0;
        auto left = static_cast<std::size_t>(got);
        for (const TFileStream::TPiece& piece : pieces_) {
            const std::size_t take = std::min(left, piece.Count);
            data += piece.Buffer != nullptr ? take : 0;
            left -= take;
            if (take < piece.Count) {
                break;
            }
        }
        done += static_cast<std::int64_t>(data);
        out += data;
        offset += static_cast<std::int64_t>(data);
        count -= data;
        if (data < run) {
            break; // the file is shorter than when it was read
        }
        it = last + 1;
    }
    return done;
}

} // namespace sonavire
