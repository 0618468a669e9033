// Chromium's IndexedDB records as bytes: the keys and values of an origin's LevelDB store, and
// the serialized values a record holds (Blink's envelope, then V8's value serialization). A
// value is walked only as far as needed to find the binary data in it: ArrayBuffers, typed
// arrays (views of a buffer) and the Blob and File values that refer to files of their own.
// Every length is checked against the bytes there are; nothing here reads a file, allocates more
// than its input's size, recurses or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sonavire {

// One piece of binary data found in a value.
struct TIdbBinary {
    enum TKind {
        ArrayBuffer, // bytes [Offset, Offset + Length) of the walked value
        View,        // a typed array or DataView: the part of its buffer it shows
        BlobRef,     // a Blob kept as a file of its own: the record's blob info BlobIndex
        FileRef,     // a File kept so (also one of a FileList)
    };
    TKind Kind = ArrayBuffer;
    std::size_t Offset = 0;
    std::size_t Length = 0;
    std::uint64_t BlobIndex = 0;

    bool InValue() const { return Kind == ArrayBuffer || Kind == View; }
};

struct TIdbValueWalk {
    std::vector<TIdbBinary> Parts;
    // Whether the walk reached the value's end; when not, Why says where it stopped (a tag it
    // does not know, a length past the end). The parts found before then stand.
    bool Complete = false;
    std::string Why;
};

// Walks a serialized value (Blink's and V8's version headers, then V8's tags).
TIdbValueWalk WalkIdbValue(std::string_view value);

// The largest binary in the value itself (ArrayBuffer or view), or null when it has none.
const TIdbBinary* LargestInlineBinary(const TIdbValueWalk& walk);

// What a record's value (after its version number) is: the serialized value itself, a stand-in
// for a value kept in a blob file of the record (Index names the record's blob info; Size is
// the file's size), or the value compressed with snappy (its raw format, from Start on).
struct TIdbEnvelope {
    enum TKind { Plain, InBlob, Snappy, Unknown } Kind = Unknown;
    std::size_t Start = 0;
    std::uint64_t Size = 0;
    std::uint64_t Index = 0;
};
TIdbEnvelope ReadIdbEnvelope(std::string_view value);

// Whether a blob file's first bytes are a serialized value's envelope rather than raw data of
// a Blob: Blink's version tag, whose version byte no audio format's first two bytes share (an
// MPEG or ADTS frame sync has the high bits of its second byte set).
bool LooksLikeIdbValue(std::string_view head);

// The MIME type Blink gives the blob file that holds a large value.
inline constexpr std::string_view kIdbValueWrapperType = "application/vnd.blink-idb-value-wrapper";

// ---- The store's keys.

// A record of an object store: its database and store ids, its key as the store encodes it,
// and its value as stored, whose serialized value begins at ValueAt (after its version number).
struct TIdbRecord {
    std::int64_t Database = 0;
    std::int64_t Store = 0;
    std::string Key;
    std::string Value;
    std::size_t ValueAt = 0;

    std::string_view Serialized() const { return std::string_view(Value).substr(ValueAt); }
};

// One file a record refers to: a Blob, a File, or a large value kept out of the record.
struct TIdbBlobInfo {
    bool IsFile = false;
    std::int64_t Number = 0; // the file's number in <db>/<2 hex>/<hex number>
    std::string Type;
    std::int64_t Size = -1;
    std::string FileName; // a File's name
};

// What an origin's store holds, as far as this program uses it.
struct TIdbStoreContents {
    std::map<std::int64_t, std::string> Databases;                       // id -> name
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> Stores; // (db, store) -> name
    std::vector<TIdbRecord> Records;                                     // in key order
    // The blob infos of each record: (database, store, key) -> infos, in the value's order.
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::vector<TIdbBlobInfo>> Blobs;
    // Where each record is in Records: (database, store, key) -> index.
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::size_t> RecordAt;
    // The record naming each blob file: (database, file number) -> its entry in Blobs and the
    // info's place in its list.
    std::map<std::pair<std::int64_t, std::int64_t>,
             std::pair<std::tuple<std::int64_t, std::int64_t, std::string>, std::size_t>>
        BlobNamed;
};

// Takes one live key/value pair of the store (the newest version of each key, deletions left
// out) into `contents`: records, blob infos, database and store names. Others are passed over.
void TakeIdbPair(std::string_view key, std::string_view value, TIdbStoreContents& contents);
// The same, taking the value's bytes over rather than copying them.
void TakeIdbPair(std::string_view key, std::string&& value, TIdbStoreContents& contents);

// A record key as text: a string as it is, a number or date in the shortest decimal form, an
// array's items joined with ",", binary as hex; empty when the bytes are no key.
std::string IdbKeyText(std::string_view key);

// The origin a store's folder is named after ("http_127.0.0.1_47850.indexeddb.leveldb" and its
// ".blob" folder), as a URL ("http://127.0.0.1:47850"); empty when the name is not one.
std::string IdbOriginUrl(std::string_view folderName);

} // namespace sonavire
