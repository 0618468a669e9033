// The reads a search of a cache folder cannot do without, and nothing else: the floor the
// search benchmarks measure the program against. Each routine returns the number of entries
// (files, rows) it read, or -1 when a read failed.
#pragma once

#include <string>

namespace sonavire::bench {

// Each "<16 hex>_0" (and "_1", "_s") file of a Chromium simple cache folder: one read of its
// first 64 KiB and a few bytes more (header, key, the start of the body); for "_0" one read of
// its end (the end records and stream 0, the response headers) and a second one when stream 0
// is longer than that first read of the end.
long FloorSimple(const std::string& folder);
// A Chromium blockfile cache: "index" and "data_0" to "data_3" read whole once, then each "f_"
// body file's first 64 KiB.
long FloorBlockfile(const std::string& folder);
// A Chromium SQL cache: each "sqldbN" shard opened read-only, every live row's head read and
// its first blob's first 64 KiB through SQLite's incremental blob I/O (counts rows with a head).
long FloorSql(const std::string& folder);
// A folder tree walked, and each file whose name a browser's cache uses opened and its first
// 64 KiB read (counts every file).
long FloorTree(const std::string& folder);

} // namespace sonavire::bench
