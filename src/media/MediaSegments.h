// The headers of stream segments that carry their own timing: an fMP4 initialization segment
// ("ftyp" and a "moov" whose "mvex" says the media follows in fragments) and its media segments
// ("moof" + "mdat": the track, the base media decode time, the sequence number and the samples'
// duration), a WebM initialization segment (the EBML header and a Segment with Info and Tracks
// but no Cluster) and its clusters (the Timecode and the blocks' times). Every size and count is
// checked against the bytes given; nothing is read beyond them, nothing allocated, nothing thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sonavire {

// ---------------------------------------------------------------------------------------------
// Fragmented MP4

struct TFmp4InitInfo {
    std::uint32_t TrackId = 0;   // the sound track's id (tkhd)
    std::uint32_t Timescale = 0; // its media time scale (mdhd), never 0 when read
    // The default sample duration of the track's fragments (trex), 0 when not stated.
    std::uint32_t DefaultDuration = 0;
    // The stream's whole duration as the init states it (mehd, else mvhd or mdhd), seconds;
    // 0 when it states none (a stream still being made).
    double Duration = 0;
};

// Whether `bytes`, all of a resource, are an fMP4 initialization segment of a sound track: an
// "ftyp" box, a "moov" box with "mvex", and no "moof" or "mdat" after them.
bool ReadFmp4Init(std::string_view bytes, TFmp4InitInfo& info);

struct TFmp4FragmentInfo {
    std::uint32_t Sequence = 0;  // mfhd
    std::uint64_t BaseTime = 0;  // tfdt of the track's fragment, in the track's time scale
    std::uint64_t Duration = 0;  // of its samples, in the same units; 0 when unknown
    std::uint32_t Timescale = 0; // of a "sidx" in front of the fragment; 0 without one
};

// Whether `head` (a resource's first bytes) is a media segment: "styp", "sidx", "prft" or "emsg"
// boxes, then a whole "moof" box.
bool IsFmp4MediaSegment(std::string_view head);
// The bytes of `head` through the end of its first "moof" (what ReadFmp4Fragment reads); 0 when
// `head` is no media segment.
std::size_t Fmp4FragmentHeadSize(std::string_view head);
// The fragment of track `trackId` in the media segment `head` starts: false when `head` is no
// media segment, has no fragment of that track or no base media decode time for it. Sample
// durations missing from the fragment are `defaultDuration` (the init's trex) each.
bool ReadFmp4Fragment(std::string_view head, std::uint32_t trackId, std::uint32_t defaultDuration,
                      TFmp4FragmentInfo& info);

// ---------------------------------------------------------------------------------------------
// WebM

struct TWebmHeaderInfo {
    std::uint64_t TimecodeScale = 1000000; // nanoseconds per tick (Info)
    std::uint64_t AudioTrack = 0;          // the first audio track's number
    double Duration = 0;                   // seconds (Info), 0 when not stated
};

// Whether `bytes`, all of a resource, are a WebM initialization segment: the EBML header, a
// Segment holding Tracks with an audio track, and no Cluster.
bool ReadWebmHeader(std::string_view bytes, TWebmHeaderInfo& info);

struct TWebmClusterInfo {
    std::uint64_t Timecode = 0; // the cluster's, in ticks of the timecode scale
    std::uint64_t Track = 0;    // the track of its first block; 0 when no block was seen
    // The last block's time from the cluster's Timecode, and the smallest step between two
    // blocks' times (0 with fewer than two blocks); ticks.
    std::int64_t LastBlock = -1;
    std::int64_t Step = 0;
    bool Whole = false; // every block of the cluster was within the bytes read
};

// Whether `head` starts with a Cluster element (no EBML header in front).
bool IsWebmCluster(std::string_view head);
// The cluster `head` starts with: false when it is none or has no Timecode before its first
// block.
bool ReadWebmCluster(std::string_view head, TWebmClusterInfo& info);

} // namespace sonavire
