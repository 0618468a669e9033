/*
 * Encodes CacheStorage metadata and index messages with protozero, field by field and by field
 * number, without generated message classes. The entry function passes the metadata message to
 * ChromiumStreamFile as stream 0, so one call gives a whole entry file.
 */
#include "CacheStorageBuilder.h"

#include <protozero/pbf_writer.hpp>

namespace sonavire::test {

std::string CacheStorageMetadata(const TStoredResponse& response) {
    std::string bytes;
    protozero::pbf_writer message(bytes);
    {
        // A nested writer fills in its length in the parent's bytes when it is destroyed, so the
        // braces must close it before the parent writes its next field.
        protozero::pbf_writer request(message, 1);
        request.add_string(1, response.Method);
    }
    {
        protozero::pbf_writer stored(message, 2);
        stored.add_int32(1, response.Status);
        stored.add_string(2, response.StatusText);
        stored.add_enum(3, 0);
        for (const auto& [name, value] : response.Headers) {
            protozero::pbf_writer header(stored, 4);
            header.add_string(1, name);
            header.add_string(2, value);
        }
        stored.add_int64(6, response.ResponseTime);
        for (const std::string& url : response.UrlList) {
            stored.add_string(8, url);
        }
        if (!response.MimeType.empty()) {
            stored.add_string(13, response.MimeType);
        }
    }
    // The entry time is 1,000 microseconds after the response time: 13443546711018218 gives
    // 13443546711019218.
    message.add_int64(3, response.ResponseTime + 1000);
    return bytes;
}

std::string CacheStorageIndexFile(std::string_view origin,
                                  const std::vector<std::pair<std::string, std::string>>& caches) {
    std::string bytes;
    protozero::pbf_writer message(bytes);
    for (const auto& [name, folder] : caches) {
        protozero::pbf_writer cache(message, 1);
        cache.add_string(1, name);
        cache.add_string(2, folder);
        // Each cache gets the same 1024 here, whatever its folder holds.
        cache.add_int64(3, 1024);
    }
    message.add_string(2, origin.data(), origin.size());
    message.add_string(3, origin.data(), origin.size());
    return bytes;
}

std::string CacheStorageEntryFile(std::string_view url, std::string_view body,
                                  const TStoredResponse& response) {
    return ChromiumStreamFile(url, body, CacheStorageMetadata(response));
}

} // namespace sonavire::test
