#include "cache/FirefoxStorageParts.h"

#include "util/zepText.h"

namespace sonavire::firefox {

std::string FolderOf(const std::string& path) {
    const std::size_t at = path.find_last_of(kPathDelimiters);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text != nullptr
               ? std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
               : std::string();
}
std::string ColumnBlob(sqlite3_stmt* statement, int column) {
    const void* blob = sqlite3_column_blob(statement, column);
    return blob != nullptr
               ? std::string(static_cast<const char*>(blob),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
               : std::string();
}

TLayoutRead QueryFailure(TStorageDb& db, const std::string& path) {
    const int rc = sqlite3_errcode(db.Db());
    if ((rc & 0xff) == SQLITE_NOMEM) {
        return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::OutOfResources, path,
                                 db.ErrorText());
    }
    return LayoutReadFailure(
        TLayoutRead::Damaged, TErrorCode::Damaged, path,
        (rc & 0xff) == SQLITE_INTERRUPT
            ? std::string("its query asks more work than the file's size allows")
            : db.ErrorText());
}

// A stamp of what changes at each commit: the database's size and change counter, and its
// log's size and header.
TLayoutRead ReadStorageStamp(const std::string& path, std::string& stamp) {
    stamp.clear();
    for (const std::string& file : {path, path + "-wal"}) {
        TFileStream stream;
        if (!stream.Open(file, TFileStream::TShare::DenyNone)) {
            if (file != path && stream.Error().Code == TErrorCode::NotFound) {
                stamp += "|-";
                continue;
            }
            return {stream.Error().Code == TErrorCode::NotFound ? TLayoutRead::NotThisLayout
                                                                : TLayoutRead::Unreadable,
                    stream.Error()};
        }
        char head[32] = {};
        const std::int64_t got = stream.ReadAt(0, head, sizeof head);
        stamp += "|" + std::to_string(stream.SizeAtOpen()) + ":";
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::int64_t i = 0; i < got; ++i) {
            stamp += kHex[static_cast<unsigned char>(head[i]) >> 4];
            stamp += kHex[static_cast<unsigned char>(head[i]) & 15];
        }
    }
    return LayoutReadDone();
}

bool ParseDecimalId(std::string_view id, std::int64_t& value) {
    if (id.empty() || id.size() > 18 || id[0] == '0') {
        return false;
    }
    value = 0;
    for (const char c : id) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace sonavire::firefox
