#include "cache/BodyReader.h"

#include "cache/CacheLayouts.h"

#include <algorithm>
#include <new>
#include <utility>

namespace sonavire {
namespace {

// The files the bodies of a container's resources are read from on this thread while a scope
// lives, the most recently used first.
struct TSharedBodyFiles {
    // Enough for a blockfile cache's block files to stay open while external body files, each
    // read once, pass through.
    static constexpr std::size_t kKept = 16;
    int Scopes = 0;
    std::vector<std::pair<std::string, std::shared_ptr<TFileStream>>> Files;
};

// Held through a plain pointer, made by the first scope and dropped by the last, so that no
// thread-local object is left for a thread's end to destroy (the Windows runtime may hang
// there).
thread_local TSharedBodyFiles* tSharedBodyFiles = nullptr;

// `name` opened, from the shared files when it is there; null on failure, `why` saying why.
std::shared_ptr<TFileStream> OpenShared(const std::string& name, TError& why) {
    auto& files = tSharedBodyFiles->Files;
    const auto known = std::find_if(files.begin(), files.end(),
                                    [&](const auto& kept) { return kept.first == name; });
    if (known != files.end()) {
        std::rotate(files.begin(), known, known + 1);
        return files.front().second;
    }
    auto file = std::make_shared<TFileStream>();
    bool opened = file->Open(name, TFileStream::TShare::DenyNone);
    if (!opened && file->Error().Code == TErrorCode::OutOfResources && !files.empty()) {
        // The kept files may be what the system is short of: they go first.
        files.clear();
        opened = file->Open(name, TFileStream::TShare::DenyNone);
    }
    if (!opened) {
        why = file->Error();
        return nullptr;
    }
    if (files.size() >= TSharedBodyFiles::kKept) {
        files.pop_back();
    }
    files.insert(files.begin(), {name, file});
    return file;
}

} // namespace

void EnterSharedBodyFiles() {
    if (tSharedBodyFiles == nullptr) {
        // Without memory for it, bodies are read as outside a scope.
        tSharedBodyFiles = new (std::nothrow) TSharedBodyFiles;
    }
    if (tSharedBodyFiles != nullptr) {
        ++tSharedBodyFiles->Scopes;
    }
}

void LeaveSharedBodyFiles() {
    if (tSharedBodyFiles != nullptr && --tSharedBodyFiles->Scopes <= 0) {
        delete tSharedBodyFiles;
        tSharedBodyFiles = nullptr;
    }
}

TBodyReader::~TBodyReader() = default;

bool TBodyReader::OpenSpanFile(std::size_t index) {
    std::shared_ptr<TFileStream>& file = files_[index];
    // A body opened within a scope and read on after it ended opens its files itself.
    if (shared_ && tSharedBodyFiles != nullptr) {
        TError why;
        file = OpenShared(fileNames_[index], why);
        if (file == nullptr) {
            error_ = why.Why();
            errorCode_ = why.Code;
            return false;
        }
        return true;
    }
    file = std::make_shared<TFileStream>();
    if (!file->Open(fileNames_[index], TFileStream::TShare::DenyNone)) {
        error_ = file->ErrorText();
        errorCode_ = file->Error().Code;
        file.reset();
        return false;
    }
    return true;
}

bool TBodyReader::Open(const TCacheEntry& entry) {
    return Open(entry, nullptr);
}

bool TBodyReader::Open(const TCacheEntry& entry, std::shared_ptr<TFileStream> opened) {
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
    // A resource with no file of its own lies in its container's files, which its neighbours
    // are read from too.
    shared_ = tSharedBodyFiles != nullptr && entry.Locator != entry.FilePath;
    // The entry's own file is opened now, so that a body whose file has gone fails here.
    if (opened != nullptr && opened->IsOpen() && opened->FileName() == entry.FilePath) {
        files_[0] = std::move(opened);
    } else if (!OpenSpanFile(0)) {
        const std::string error = error_;
        const TErrorCode code = errorCode_;
        Close();
        error_ = error;
        errorCode_ = code;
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
    auto file = std::make_shared<TFileStream>();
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
    shared_ = false;
    spans_.clear();
    checks_.clear();
    size_ = 0;
}

TFileStream* TBodyReader::FileOf(const TBodySpan& span) {
    if (files_[span.File] == nullptr && !OpenSpanFile(span.File)) {
        return nullptr;
    }
    return files_[span.File].get();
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
