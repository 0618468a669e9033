// The stream room: URL resolution, HLS and DASH parsing, the XML reader, AES-128-CBC, the
// segment media (frames, transport streams, init segments) and joining streams, on streams
// built in code and on the real Chromium caches in data/browser/chromium-streams.
#include "StreamLookup.h"
#include "StreamMediaBuilder.h"
#include "TestSupport.h"
#include "cache/BodyCopy.h"
#include "stream/AesCbc.h"
#include "stream/DashManifest.h"
#include "stream/HlsPlaylist.h"
#include "stream/StreamAssembler.h"
#include "stream/StreamContainers.h"
#include "stream/StreamMedia.h"
#include "stream/StreamUrl.h"
#include "stream/XmlReader.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace sonavire {
namespace {

using test::TTempDir;

// ---------------------------------------------------------------------------------------------
// URLs

TEST(StreamUrl, ResolvesReferencesAsBrowsersDo) {
    // RFC 3986, 5.4.1 and 5.4.2 (fragments dropped, as a request never carries them).
    const std::string base = "http://a/b/c/d;p?q";
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(ResolveUrl(base, reference), expected) << reference;
    }
    // What playlists write in practice.
    EXPECT_EQ(ResolveUrl("https://CDN.Example/m/x.m3u8?token=1", "seg 1.ts?v=2"),
              "https://cdn.example/m/seg%201.ts?v=2");
    EXPECT_EQ(ResolveUrl("https://cdn.example/m/x.m3u8", "  HTTPS://Other.Example/a/../k.bin \r"),
              "https://other.example/k.bin");
    EXPECT_EQ(ResolveUrl("https://cdn.example", "a.ts"), "https://cdn.example/a.ts");
    EXPECT_EQ(ResolveUrl("https://cdn.example/m/x.m3u8", "\xE6\xAD\x8C.ts"),
              "https://cdn.example/m/%E6%AD%8C.ts");
    EXPECT_EQ(ResolveUrl("not a url", "a.ts"), "");
    EXPECT_EQ(UrlWithoutFragment("http://a/b#c#d"), "http://a/b");
}

// ---------------------------------------------------------------------------------------------
// HLS

TEST(HlsPlaylist, Recognition) {
    EXPECT_TRUE(IsHlsPlaylist("application/vnd.apple.mpegurl", ""));
    EXPECT_TRUE(IsHlsPlaylist("Application/X-MpegURL; charset=utf-8", ""));
    EXPECT_TRUE(IsHlsPlaylist("audio/mpegurl", ""));
    EXPECT_TRUE(IsHlsPlaylist("audio/x-mpegurl", ""));
    EXPECT_TRUE(IsHlsPlaylist("text/plain", "\xEF\xBB\xBF\r\n#EXTM3U\n#EXTINF:1,\na.ts"));
    EXPECT_FALSE(IsHlsPlaylist("text/plain", "#EXTINF:1,\n"));
    EXPECT_FALSE(IsHlsPlaylist("audio/mpeg", "ID3"));
}

TEST(HlsPlaylist, MediaPlaylist) {
    const std::string text = "#EXTM3U\n"
                             "#EXT-X-VERSION:7\n"
                             "#EXT-X-TARGETDURATION:4\n"
                             "#EXT-X-MEDIA-SEQUENCE:7\n"
                             "#EXT-X-PLAYLIST-TYPE:VOD\n"
                             "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\r\n"
                             "#EXTINF:4.0,first\n"
                             "#EXT-X-BYTERANGE:1000@720\n"
                             "all.mp4\n"
                             "# a comment\n"
                             "#EXTINF:3.5,\n"
                             "#EXT-X-BYTERANGE:900\n"
                             "all.mp4\n"
                             "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1\",IV=0x0102\n"
                             "#EXT-X-DISCONTINUITY\n"
                             "#EXTINF:2,\n"
                             "https://other.example/b.mp4?x=1#frag\n"
                             "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",KEYFORMAT=\"identity\"\n"
                             "#EXTINF:1,\n"
                             "c.mp4\n"
                             "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://"
                             "x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
                             "#EXTINF:1,\n"
                             "d.mp4\n"
                             "#EXT-X-KEY:METHOD=NONE\n"
                             "#EXT-X-GAP\n"
                             "#EXTINF:1,\n"
                             "e.mp4\n"
                             "#EXT-X-ENDLIST\n";
    THlsPlaylist p;
    std::string error;
    ASSERT_TRUE(ParseHlsPlaylist(text, "https://s.example/a/list.m3u8", p, error)) << error;
    EXPECT_FALSE(p.Master);
    EXPECT_TRUE(p.EndList);
    EXPECT_EQ(p.PlaylistType, "VOD");
    EXPECT_EQ(p.MediaSequence, 7);
    EXPECT_EQ(p.TargetDuration, 4);
    ASSERT_EQ(p.Maps.size(), 1u);
    EXPECT_EQ(p.Maps[0].Url, "https://s.example/a/init.mp4");
    EXPECT_EQ(p.Maps[0].Range, (TByteRange{0, 720}));
    ASSERT_EQ(p.Segments.size(), 6u);
    const THlsSegment& a = p.Segments[0];
    EXPECT_EQ(a.Url, "https://s.example/a/all.mp4");
    EXPECT_EQ(a.Range, (TByteRange{720, 1000}));
    EXPECT_EQ(a.Duration, 4.0);
    EXPECT_EQ(a.Sequence, 7);
    EXPECT_EQ(a.Map, 0);
    EXPECT_EQ(p.Segments[1].Range, (TByteRange{1720, 900})) << "offset implied by the range before";
    EXPECT_EQ(p.Segments[1].Start, 4.0);
    const THlsSegment& b = p.Segments[2];
    EXPECT_EQ(b.Url, "https://other.example/b.mp4?x=1");
    EXPECT_TRUE(b.Range.Whole());
    EXPECT_TRUE(b.Discontinuity);
    EXPECT_EQ(b.Start, 7.5);
    EXPECT_EQ(b.Key.Method, THlsKeyMethod::Aes128);
    EXPECT_EQ(b.Key.Url, "https://s.example/keys/k1");
    EXPECT_TRUE(b.Key.HasIv);
    EXPECT_EQ(b.Key.Iv[14], 0x01);
    EXPECT_EQ(b.Key.Iv[15], 0x02);
    EXPECT_EQ(b.Key.Iv[0], 0x00);
    EXPECT_FALSE(p.Segments[1].Discontinuity);
    const THlsSegment& c = p.Segments[3];
    EXPECT_EQ(c.Key.Method, THlsKeyMethod::Aes128);
    EXPECT_FALSE(c.Key.HasIv);
    EXPECT_TRUE(c.Key.IdentityFormat);
    EXPECT_EQ(c.Sequence, 10);
    EXPECT_EQ(p.Segments[4].Key.Method, THlsKeyMethod::SampleAes);
    EXPECT_FALSE(p.Segments[4].Key.IdentityFormat);
    EXPECT_EQ(p.Segments[5].Key.Method, THlsKeyMethod::None);
    EXPECT_TRUE(p.Segments[5].Gap);
    EXPECT_FALSE(p.Cut);
}

TEST(HlsPlaylist, MasterPlaylist) {
    const std::string text =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English, main\",LANGUAGE=\"en\","
        "DEFAULT=YES,URI=\"audio/en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Muxed\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\",AUDIO=\"aud\"\n"
        "low/index.m3u8\n"
        "#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2,avc1.4d401e\",BANDWIDTH=1280000\n"
        "//cdn.example/hi.m3u8\n";
    THlsPlaylist p;
    std::string error;
    ASSERT_TRUE(ParseHlsPlaylist(text, "http://s.example/m/master.m3u8", p, error)) << error;
    EXPECT_TRUE(p.Master);
    ASSERT_EQ(p.Variants.size(), 2u);
    EXPECT_EQ(p.Variants[0].Url, "http://s.example/m/low/index.m3u8");
    EXPECT_EQ(p.Variants[0].Bandwidth, 64000);
    EXPECT_EQ(p.Variants[0].Codecs, "mp4a.40.5");
    EXPECT_EQ(p.Variants[0].AudioGroup, "aud");
    EXPECT_EQ(p.Variants[1].Url, "http://cdn.example/hi.m3u8");
    EXPECT_EQ(p.Variants[1].Bandwidth, 1280000);
    ASSERT_EQ(p.Renditions.size(), 2u);
    EXPECT_EQ(p.Renditions[0].Name, "English, main");
    EXPECT_EQ(p.Renditions[0].Url, "http://s.example/m/audio/en.m3u8");
    EXPECT_TRUE(p.Renditions[0].Default);
    EXPECT_TRUE(p.Renditions[1].Url.empty());
    EXPECT_TRUE(p.Segments.empty());
}

TEST(HlsPlaylist, BoundsAndErrors) {
    THlsPlaylist p;
    std::string error;
    EXPECT_FALSE(ParseHlsPlaylist("#EXTINF:1,\na.ts\n", "http://s/a.m3u8", p, error));
    EXPECT_NE(error.find("#EXTM3U"), std::string::npos);
    EXPECT_FALSE(ParseHlsPlaylist("#EXTM3U\n#EXTINF:1,\na.ts\n", "relative/base", p, error));

    std::string huge = "#EXTM3U\n";
    huge.resize(kMaxPlaylistBytes + 1, '\n');
    EXPECT_FALSE(ParseHlsPlaylist(huge, "http://s/a.m3u8", p, error));

    std::string many = "#EXTM3U\n";
    for (std::size_t i = 0; i < kMaxPlaylistSegments + 5; ++i) {
        many += "#EXTINF:1,\ns.ts\n";
    }
    ASSERT_TRUE(ParseHlsPlaylist(many, "http://s/a.m3u8", p, error)) << error;
    EXPECT_TRUE(p.Cut);
    EXPECT_EQ(p.Segments.size(), kMaxPlaylistSegments);
    EXPECT_NE(p.Warning.find("left out"), std::string::npos);

    // Damaged values are passed over and said, never fatal.
    ASSERT_TRUE(ParseHlsPlaylist("#EXTM3U\n#EXTINF:abc,\n#EXT-X-BYTERANGE:x@y\na.ts\n"
                                 "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n#EXTINF:1\nb.ts\n",
                                 "http://s/a.m3u8", p, error));
    ASSERT_EQ(p.Segments.size(), 2u);
    EXPECT_EQ(p.Segments[0].Duration, 0);
    EXPECT_TRUE(p.Segments[0].Range.Whole());
    EXPECT_EQ(p.Segments[1].Key.Method, THlsKeyMethod::Other);
    EXPECT_FALSE(p.Warning.empty());
}

TEST(HlsPlaylist, Attributes) {
    const std::string list = "A=1,B=\"x, y\",C=0xAb, D = plain ,E=\"unclosed";
    bool found = false;
    EXPECT_EQ(HlsAttribute(list, "A"), "1");
    EXPECT_EQ(HlsAttribute(list, "B"), "x, y");
    EXPECT_EQ(HlsAttribute(list, "C"), "0xAb");
    EXPECT_EQ(HlsAttribute(list, "D"), "plain");
    EXPECT_EQ(HlsAttribute(list, "E"), "unclosed");
    EXPECT_EQ(HlsAttribute(list, "Z", &found), "");
    EXPECT_FALSE(found);
}

// ---------------------------------------------------------------------------------------------
// XML

TEST(XmlReader, ReadsElementsAttributesAndText) {
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n"
        "<!DOCTYPE MPD [ <!ENTITY boom \"&boom;&boom;\"> <!ELEMENT x (#PCDATA)> ]>\n"
        "<mpd:MPD xmlns:mpd=\"urn:x\" a='1' b=\"&lt;&amp;&#x41;&#66;&boom;&#0;\">"
        "<BaseURL> http://s/ </BaseURL><Period/><![CDATA[<raw>]]>&gt;</mpd:MPD>\n";
    TXmlElement root;
    std::string error;
    ASSERT_TRUE(ReadXml(text, root, error)) << error;
    EXPECT_EQ(root.Name, "MPD");
    ASSERT_NE(root.Attribute("b"), nullptr);
    EXPECT_EQ(*root.Attribute("b"), "<&AB&boom;&#0;") << "undeclared and invalid references stay";
    EXPECT_EQ(*root.Attribute("a"), "1");
    ASSERT_EQ(root.Children.size(), 2u);
    EXPECT_EQ(root.Child("BaseURL")->Text, " http://s/ ");
    EXPECT_EQ(root.Text, "<raw>>");
}

TEST(XmlReader, RefusesDamagedAndOversizedDocuments) {
    const char* damaged[] = {
        "",           "text",          "<a>",
        "<a></b>",    "<a/><b/>",      "<a x=1/>",
        "<a x=\"1/>", "<a><!-- x</a>", "<a x=\"<\"/>",
        "< a/>",      "<a>]]></a>x",   "<a><![CDATA[x</a>",
    };
    for (const char* text : damaged) {
        TXmlElement root;
        std::string error;
        EXPECT_FALSE(ReadXml(text, root, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    std::string deep;
    for (int i = 0; i < 100; ++i) {
        deep += "<a>";
    }
    for (int i = 0; i < 100; ++i) {
        deep += "</a>";
    }
    TXmlElement root;
    std::string error;
    EXPECT_FALSE(ReadXml(deep, root, error));
    EXPECT_NE(error.find("deeper"), std::string::npos);
    TXmlLimits limits;
    limits.MaxElements = 3;
    EXPECT_FALSE(ReadXml("<a><b/><b/><b/></a>", root, error, limits));
    EXPECT_TRUE(ReadXml("<a><b/><b/></a>", root, error, limits));
}

// ---------------------------------------------------------------------------------------------
// DASH

TEST(DashManifest, Recognition) {
    EXPECT_TRUE(IsDashManifest("application/dash+xml", ""));
    EXPECT_TRUE(
        IsDashManifest("text/xml", "<?xml version=\"1.0\"?>\n<!-- x -->\n<MPD xmlns=\"u\">"));
    EXPECT_TRUE(IsDashManifest("", "<dash:MPD>"));
    EXPECT_FALSE(IsDashManifest("text/xml", "<?xml version=\"1.0\"?><html>"));
    EXPECT_FALSE(IsDashManifest("", "<MPDX>"));
}

TEST(DashManifest, DurationsAndTemplates) {
    EXPECT_DOUBLE_EQ(ParseIsoDuration("PT1H2M3.5S"), 3723.5);
    EXPECT_DOUBLE_EQ(ParseIsoDuration("P1DT2S"), 86402);
    EXPECT_DOUBLE_EQ(ParseIsoDuration("PT0S"), 0);
    for (const char* bad : {"", "1H", "PT", "PTXS", "PT1X", "PT-1S", "PT1H2", "P1TT1S"}) {
        EXPECT_LT(ParseIsoDuration(bad), 0) << bad;
    }
    std::string out;
    ASSERT_TRUE(FillDashTemplate("$RepresentationID$/$Number%05d$-$Time$-$Bandwidth$$$.m4s", "a1",
                                 42, 90000, 128000, out));
    EXPECT_EQ(out, "a1/00042-90000-128000$.m4s");
    for (const char* bad :
         {"$Number", "$Nope$", "$Number%5$", "$Number%099d$", "$RepresentationID%02d$"}) {
        EXPECT_FALSE(FillDashTemplate(bad, "a", 1, 0, 0, out)) << bad;
    }
}

TEST(DashManifest, TemplatesListsAndSingleFiles) {
    const std::string mpd = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT10S">
  <BaseURL>http://cdn.example/root/</BaseURL>
  <Period id="p0">
    <BaseURL>period/</BaseURL>
    <AdaptationSet contentType="video" mimeType="video/mp4">
      <Representation id="v" bandwidth="900000"><SegmentBase/></Representation>
    </AdaptationSet>
    <AdaptationSet contentType="audio" lang="en">
      <SegmentTemplate timescale="1000" media="$RepresentationID$/$Time$.m4s" initialization="$RepresentationID$/init.mp4"/>
      <Representation id="timeline" mimeType="audio/mp4" codecs="mp4a.40.2" bandwidth="64000" audioSamplingRate="44100">
        <SegmentTemplate><SegmentTimeline><S t="0" d="4000"/><S d="2000" r="-1"/></SegmentTimeline></SegmentTemplate>
      </Representation>
      <Representation id="number" mimeType="audio/mp4" bandwidth="32000">
        <BaseURL>http://other.example/x/</BaseURL>
        <SegmentTemplate media="n$Number%03d$.m4s" startNumber="5" duration="3000"/>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/webm">
      <ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011"/>
      <Representation id="list" bandwidth="1">
        <SegmentList duration="5" timescale="1">
          <Initialization sourceURL="l.webm" range="0-99"/>
          <SegmentURL media="l.webm" mediaRange="100-199"/>
          <SegmentURL mediaRange="200-299"/>
        </SegmentList>
      </Representation>
      <Representation id="single" bandwidth="2"><BaseURL>one.webm</BaseURL><SegmentBase indexRange="0-10"/></Representation>
    </AdaptationSet>
  </Period>
</MPD>)";
    TDashManifest m;
    std::string error;
    ASSERT_TRUE(ParseDashManifest(mpd, "http://s.example/a/manifest.mpd", m, error)) << error;
    EXPECT_FALSE(m.Dynamic);
    EXPECT_EQ(m.Duration, 10);
    ASSERT_EQ(m.Periods.size(), 1u);
    ASSERT_EQ(m.Periods[0].AudioSets.size(), 2u) << "the video set is left out";
    const auto& reps = m.Periods[0].AudioSets[0].Representations;
    ASSERT_EQ(reps.size(), 2u);
    const TDashRepresentation& t = reps[0];
    EXPECT_EQ(t.SampleRate, 44100);
    EXPECT_TRUE(t.HasInit);
    EXPECT_EQ(t.Init.Url, "http://cdn.example/root/period/timeline/init.mp4");
    ASSERT_EQ(t.Segments.size(), 4u) << "r=-1 repeats up to the period's end";
    EXPECT_EQ(t.Segments[0].Url, "http://cdn.example/root/period/timeline/0.m4s");
    EXPECT_EQ(t.Segments[3].Url, "http://cdn.example/root/period/timeline/8000.m4s");
    EXPECT_DOUBLE_EQ(t.Segments[3].Start, 8);
    EXPECT_DOUBLE_EQ(t.Segments[3].Duration, 2);
    const TDashRepresentation& n = reps[1];
    ASSERT_EQ(n.Segments.size(), 4u) << "ceil(10 s / 3 s)";
    EXPECT_EQ(n.Segments[0].Url, "http://other.example/x/n005.m4s");
    EXPECT_EQ(n.Segments[3].Url, "http://other.example/x/n008.m4s");
    EXPECT_DOUBLE_EQ(n.Segments[3].Start, 9);
    EXPECT_EQ(n.Init.Url, "http://other.example/x/number/init.mp4") << "inherited from the set";
    const auto& webm = m.Periods[0].AudioSets[1].Representations;
    ASSERT_EQ(webm.size(), 2u);
    EXPECT_TRUE(webm[0].Protected);
    EXPECT_EQ(webm[0].MimeType, "audio/webm");
    EXPECT_EQ(webm[0].Init.Url, "http://cdn.example/root/period/l.webm");
    EXPECT_EQ(webm[0].Init.Range, (TByteRange{0, 100}));
    ASSERT_EQ(webm[0].Segments.size(), 2u);
    EXPECT_EQ(webm[0].Segments[1].Url, "http://cdn.example/root/period/");
    EXPECT_EQ(webm[0].Segments[1].Range, (TByteRange{200, 100}));
    EXPECT_DOUBLE_EQ(webm[0].Segments[1].Start, 5);
    ASSERT_EQ(webm[1].Segments.size(), 1u);
    EXPECT_EQ(webm[1].Segments[0].Url, "http://cdn.example/root/period/one.webm");
    EXPECT_TRUE(webm[1].Segments[0].Range.Whole());
    EXPECT_FALSE(webm[1].HasInit);
}

TEST(DashManifest, BoundsLiveAndErrors) {
    TDashManifest m;
    std::string error;
    EXPECT_FALSE(ParseDashManifest("<html/>", "http://s/m.mpd", m, error));
    EXPECT_FALSE(ParseDashManifest("<MPD><Period></MPD>", "http://s/m.mpd", m, error));
    // A timeline that repeats for ever is cut at the cap.
    const std::string endless = R"(<MPD mediaPresentationDuration="P100000D"><Period>
      <AdaptationSet contentType="audio"><Representation id="a">
      <SegmentTemplate media="$Number$.m4s" timescale="1"><SegmentTimeline><S d="1" r="-1"/><S d="1" r="999999999999"/></SegmentTimeline></SegmentTemplate>
      </Representation></AdaptationSet></Period></MPD>)";
    ASSERT_TRUE(ParseDashManifest(endless, "http://s/m.mpd", m, error)) << error;
    EXPECT_TRUE(m.Cut);
    EXPECT_EQ(m.Periods[0].AudioSets[0].Representations[0].Segments.size(), kMaxPlaylistSegments);
    // A live manifest: a template without a known end is said, not guessed.
    const std::string live = R"(<MPD type="dynamic"><Period>
      <AdaptationSet mimeType="audio/mp4"><Representation id="a">
      <SegmentTemplate media="$Number$.m4s" duration="2"/></Representation></AdaptationSet></Period></MPD>)";
    ASSERT_TRUE(ParseDashManifest(live, "http://s/m.mpd", m, error)) << error;
    EXPECT_TRUE(m.Dynamic);
    EXPECT_TRUE(m.Periods[0].AudioSets.empty());
    EXPECT_NE(m.Warning.find("unknown length"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// AES-128-CBC

const TAesKey kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const TAesBlock kIv = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// "sonavire stream!!ab" encrypted with kKey and kIv, PKCS#7 (openssl aes-128-cbc).
const unsigned char kCipher[] = {0x2d, 0xb3, 0x48, 0x2c, 0xcc, 0xdc, 0x6b, 0x74, 0xa8, 0x5e, 0x9e,
                                 0xa6, 0x5f, 0xe9, 0x5d, 0x08, 0x99, 0xfb, 0xd0, 0x04, 0xe1, 0x31,
                                 0x31, 0x30, 0x11, 0x3c, 0x22, 0x48, 0x6a, 0x5a, 0xa4, 0x67};

TEST(AesCbc, DecryptsInAnyPiecesAndChecksThePadding) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{16}, sizeof(kCipher)}) {
        TAes128CbcDecryptor aes;
        ASSERT_TRUE(aes.Start(kKey, kIv));
        std::string plain;
        for (std::size_t at = 0; at < sizeof(kCipher); at += piece) {
            ASSERT_TRUE(aes.Update(kCipher + at, std::min(piece, sizeof(kCipher) - at), plain));
        }
        ASSERT_TRUE(aes.Finish(plain)) << aes.ErrorText();
        EXPECT_EQ(plain, "sonavire stream!!ab") << piece;
    }
    // A wrong key gives bad padding (with this data), a cut message no whole block.
    TAesKey wrong = kKey;
    wrong[0] ^= 1;
    TAes128CbcDecryptor aes;
    std::string plain;
    ASSERT_TRUE(aes.Start(wrong, kIv));
    ASSERT_TRUE(aes.Update(kCipher, sizeof(kCipher), plain));
    EXPECT_FALSE(aes.Finish(plain));
    ASSERT_TRUE(aes.Start(kKey, kIv));
    ASSERT_TRUE(aes.Update(kCipher, sizeof(kCipher) - 3, plain));
    EXPECT_FALSE(aes.Finish(plain));
    EXPECT_NE(aes.ErrorText().find("whole number"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Segment media

TEST(StreamMedia, FrameHeaders) {
    std::size_t length = 0;
    TAudioKey key;
    const std::string adts = test::AdtsFrame(93, 0xAA, 4, 2, 1);
    ASSERT_TRUE(ParseAdtsHeader(reinterpret_cast<const unsigned char*>(adts.data()), adts.size(),
                                length, key));
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(key.Audio, TAudioCodec::Aac);
    EXPECT_EQ(key.SampleRate, 44100);
    EXPECT_EQ(key.Channels, 2);
    const std::string mp3 = test::Mp3Frame(0);
    ASSERT_TRUE(ParseMp3Header(reinterpret_cast<const unsigned char*>(mp3.data()), mp3.size(),
                               length, key));
    EXPECT_EQ(length, 417u);
    EXPECT_EQ(key.SampleRate, 44100);
    EXPECT_EQ(key.Channels, 2);
    const unsigned char bad[][7] = {
        {0xFF, 0xF1, 0x3C, 0x40, 0x00, 0x00, 0xFC}, // ADTS rate index 15
        {0xFF, 0xF1, 0x5C, 0x40, 0x00, 0x1F, 0xFC}, // ADTS length 0
        {0xFF, 0xFB, 0xF0, 0x44, 0, 0, 0},          // MP3 bitrate index 15
        {0xFF, 0xFB, 0x9C, 0x44, 0, 0, 0},          // MP3 rate index 3
        {0xFF, 0xFD, 0x90, 0x44, 0, 0, 0},          // layer II
    };
    for (const auto& header : bad) {
        EXPECT_FALSE(ParseAdtsHeader(header, 7, length, key) ||
                     ParseMp3Header(header, 7, length, key));
    }
    const std::string tag = test::Id3Timestamp(126000);
    EXPECT_EQ(Id3v2TagSize(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()),
              static_cast<std::int64_t>(tag.size()));
    EXPECT_EQ(Id3v2TagSize(reinterpret_cast<const unsigned char*>("ID3\x04"), 4), -1);
    EXPECT_EQ(Id3v2TagSize(reinterpret_cast<const unsigned char*>(adts.data()), 10), 0);
}

// Runs `es` through a frame filter in pieces of `piece` bytes; returns what it passed on.
std::string Filter(const std::string& es, std::size_t piece, TAudioFrameFilter** keep = nullptr) {
    static std::string out;
    out.clear();
    static std::unique_ptr<TAudioFrameFilter> filter;
    filter = std::make_unique<TAudioFrameFilter>(
        TAudioCodec::Unknown, [](const unsigned char* d, std::size_t n) {
            out.append(reinterpret_cast<const char*>(d), n);
            return true;
        });
    for (std::size_t at = 0; at < es.size(); at += piece) {
        if (!filter->Write(reinterpret_cast<const unsigned char*>(es.data() + at),
                           std::min(piece, es.size() - at))) {
            break;
        }
    }
    filter->Finish();
    if (keep != nullptr) {
        *keep = filter.get();
    }
    return out;
}

TEST(StreamMedia, FrameFilterPassesWholeFramesOnly) {
    const std::string frames = test::AdtsFrames(20);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        EXPECT_EQ(Filter(frames, piece), frames) << piece;
    }
    // Garbage before, between and after frames goes; a cut last frame goes too.
    TAudioFrameFilter* filter = nullptr;
    const std::string a = test::AdtsFrames(3, 0), b = test::AdtsFrames(3, 3);
    EXPECT_EQ(Filter("\xFF\xF1junk" + a + "\x00\xFF" + b + a.substr(0, 50), 13, &filter), a + b);
    EXPECT_GT(filter->Skipped(), 50);
    // A header inside a frame's payload does not start a frame: the next header must follow.
    const std::string fake = test::AdtsFrame(40, 0xFF);
    EXPECT_EQ(Filter(fake + a, 4), fake + a);
    // Another sample rate stops the stream there.
    EXPECT_EQ(Filter(a + test::AdtsFrames(2, 0, 4) + b, 64, &filter), a);
    EXPECT_TRUE(filter->KeyChanged());
    // MP3 frames pass the same way.
    const std::string mp3 = test::Mp3Frame(1) + test::Mp3Frame(2) + test::Mp3Frame(3);
    EXPECT_EQ(Filter(mp3, 100, &filter), mp3);
    EXPECT_EQ(filter->Key().Audio, TAudioCodec::Mp3);
    EXPECT_EQ(Filter("nothing here at all", 3, &filter), "");
    EXPECT_EQ(filter->Frames(), 0);
}

std::string Demux(const std::string& ts, std::size_t piece, TTsDemuxer** keep = nullptr) {
    static std::string out;
    static std::unique_ptr<TTsDemuxer> demuxer;
    out.clear();
    demuxer = std::make_unique<TTsDemuxer>(
        [](const unsigned char* d, std::size_t n) {
            out.append(reinterpret_cast<const char*>(d), n);
            return true;
        },
        [] { out += "|cut|"; });
    for (std::size_t at = 0; at < ts.size(); at += piece) {
        demuxer->Write(reinterpret_cast<const unsigned char*>(ts.data() + at),
                       std::min(piece, ts.size() - at));
    }
    if (keep != nullptr) {
        *keep = demuxer.get();
    }
    return out;
}

TEST(StreamMedia, TransportStreamAudio) {
    const std::string es = test::AdtsFrames(40);
    const std::string ts = test::TransportStream(es, 0x0F, 700);
    TTsDemuxer* demuxer = nullptr;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{188}, std::size_t{5000}}) {
        EXPECT_EQ(Demux(ts, piece, &demuxer), es) << piece;
        EXPECT_EQ(demuxer->Audio(), TAudioCodec::Aac);
        EXPECT_EQ(demuxer->Errors(), 0);
    }
    const std::string mp3 = test::Mp3Frame(7) + test::Mp3Frame(8);
    EXPECT_EQ(Demux(test::TransportStream(mp3, 0x03), 188, &demuxer), mp3);
    EXPECT_EQ(demuxer->Audio(), TAudioCodec::Mp3);
    // A stream type that is no audio here: nothing comes out.
    EXPECT_EQ(Demux(test::TransportStream(es, 0x1B), 188), "");

    // A lost packet breaks the continuity count: its PES packet is cut, the next one is whole.
    const std::size_t packets = ts.size() / 188;
    std::string lost = ts.substr(0, 188 * 4) + ts.substr(188 * 5);
    const std::string out = Demux(lost, 188, &demuxer);
    EXPECT_EQ(demuxer->Errors(), 1);
    ASSERT_NE(out.find("|cut|"), std::string::npos);
    EXPECT_TRUE(es.find(out.substr(out.find("|cut|") + 5)) != std::string::npos);
    // A packet sent twice is taken once.
    std::string doubled = ts.substr(0, 188 * 3) + ts.substr(188 * 2);
    EXPECT_EQ(Demux(doubled, 188, &demuxer), es);
    // Bytes between packets are skipped; a damaged adaptation length drops that packet.
    std::string noisy = ts.substr(0, 188 * 3) + "noise" + ts.substr(188 * 3);
    EXPECT_EQ(Demux(noisy, 64, &demuxer).find("|cut|") != std::string::npos, true);
    EXPECT_EQ(demuxer->SkippedBytes(), 5);
    std::string damaged = ts;
    damaged[188 * 3 + 3] = 0x30;
    damaged[188 * 3 + 4] = static_cast<char>(200);
    Demux(damaged, 188, &demuxer);
    EXPECT_EQ(demuxer->Errors(), 2) << "the damaged packet and the count it broke";
    EXPECT_GT(packets, 6u);
}

TEST(StreamMedia, InitSegmentKeys) {
    const std::string config("\x13\x90", 2);
    const TAudioKey a = Mp4InitKey(test::Mp4Init(1, 44100, 2, 44100, config));
    EXPECT_EQ(a.Audio, TAudioCodec::Aac);
    EXPECT_EQ(a.Channels, 2);
    EXPECT_EQ(a.SampleRate, 44100);
    EXPECT_EQ(a, Mp4InitKey(test::Mp4Init(1, 44100, 2, 44100, config)));
    EXPECT_NE(a, Mp4InitKey(test::Mp4Init(2, 44100, 2, 44100, config)));
    EXPECT_NE(a, Mp4InitKey(test::Mp4Init(1, 48000, 2, 44100, config)));
    EXPECT_NE(a, Mp4InitKey(test::Mp4Init(1, 44100, 2, 44100, std::string("\x12\x10", 2))));
    const std::string init = test::Mp4Init(1, 44100, 2, 44100, config);
    for (std::size_t cut = 0; cut < init.size(); cut += 7) {
        EXPECT_FALSE(Mp4InitKey(init.substr(0, cut)).Known()) << cut;
    }
    EXPECT_FALSE(WebmInitKey(init).Known());
}

// ---------------------------------------------------------------------------------------------
// The container table

TEST(StreamContainers, EachRowSniffsItsOwnBytesAndNamesItsFiles) {
    // A first segment of each container: a row added without bytes here fails.
    const std::map<TStreamContainer, std::string> heads = {
        {TStreamContainer::Fmp4, test::Mp4Init(1, 44100, 2, 44100, std::string("\x12\x10", 2))},
        {TStreamContainer::WebM, std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9)},
        {TStreamContainer::PackedAudio, test::Id3Timestamp(90000) + test::AdtsFrames(3)},
        {TStreamContainer::MpegTs, test::TransportStream(test::AdtsFrames(3), 0x0F)},
    };
    std::set<std::string_view> names;
    for (const TStreamContainerRow& row : StreamContainers()) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(&ContainerRow(row.Id), &row);
        EXPECT_EQ(StreamContainerName(row.Id), row.Name);
        EXPECT_TRUE(names.insert(row.Name).second);
        if (row.Id == TStreamContainer::Unknown) {
            EXPECT_EQ(FormatExtension(row.Format(TAudioCodec::Aac)), "");
            continue;
        }
        const auto head = heads.find(row.Id);
        ASSERT_NE(head, heads.end());
        EXPECT_EQ(SniffContainer(head->second), row.Id);
        // A joined file of a known codec has an extension.
        const std::string_view ext = FormatExtension(row.Format(TAudioCodec::Aac));
        EXPECT_TRUE(ext.size() > 1 && ext[0] == '.') << ext;
        EXPECT_FALSE(row.UrlSuffixes.empty());
        for (const std::string_view suffix : row.UrlSuffixes) {
            const std::string url = "http://s.example/m/seg-7" + std::string(suffix) + "?t=1.ts";
            EXPECT_EQ(ContainerFromUrl(url), row.Id);
        }
        // An initialization segment is what decides whether two segments join.
        EXPECT_EQ(row.InitSegment, row.InitKey != nullptr);
        if (row.InitSegment && !row.DashMimeType.empty()) {
            const std::string_view types[] = {row.DashMimeType, row.DashMimeType};
            EXPECT_EQ(InitSegmentContainer(types), row.Id);
        }
    }

    // Weak signs: a lone packet's sync byte, a tag before any frame; and bytes of no container.
    const std::string ts = heads.at(TStreamContainer::MpegTs);
    const std::pair<std::string, TStreamContainer> cases[] = {
        {ts.substr(0, 188), TStreamContainer::MpegTs},               // one packet: its sync byte
        {test::Id3Timestamp(0), TStreamContainer::PackedAudio},      // a tag and no frame yet
        {test::Id3Timestamp(0) + ts, TStreamContainer::PackedAudio}, // a tag is no packet
        {std::string(200, '\0'), TStreamContainer::Unknown},
        {"<html><body>", TStreamContainer::Unknown},
        {"", TStreamContainer::Unknown},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(SniffContainer(cases[i].first), cases[i].second) << "case " << i;
    }
    EXPECT_EQ(ContainerFromUrl("http://s.example/m/seg-7?f=.ts"), TStreamContainer::Unknown);
    const std::string_view mixed[] = {"audio/webm", "audio/mp4", ""};
    EXPECT_EQ(InitSegmentContainer(mixed), InitSegmentContainer());
    EXPECT_TRUE(ContainerRow(InitSegmentContainer()).InitDefault);
}

// ---------------------------------------------------------------------------------------------
// Joining streams built in code

struct TJoined {
    TStreamDescription Stream;
    TAssembleResult Result;
    std::string Bytes;
    std::string Error;
};

TJoined Join(TResourceLookup& lookup, const std::string& url, const std::string& type,
             const std::string& body) {
    TJoined j;
    j.Stream = DescribeStream({url, type, body}, lookup, j.Error);
    TStringSink sink(j.Bytes);
    j.Result = AssembleStream(j.Stream, lookup, sink);
    return j;
}

std::string MediaPlaylist(const std::vector<std::string>& lines, bool end = true) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return end ? text + "#EXT-X-ENDLIST\n" : text;
}

const std::string kBase = "http://s.example/m/";

TEST(StreamAssembler, TransportStreamWithHolesAndLive) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string es[3] = {test::AdtsFrames(10, 0), test::AdtsFrames(10, 10),
                               test::AdtsFrames(10, 20)};
    int cc = 0;
    for (int i = 0; i < 3; ++i) {
        lookup.Add(kBase + "s" + std::to_string(i) + ".ts",
                   test::TransportStream(es[i], 0x0F, 500, 0x101, &cc));
    }
    const std::string list =
        MediaPlaylist({"#EXTINF:2,", "s0.ts", "#EXTINF:2,", "s1.ts", "#EXTINF:2,", "s2.ts"});
    TJoined j = Join(lookup, kBase + "a.m3u8", "application/vnd.apple.mpegurl", list);
    EXPECT_EQ(j.Stream.Kind, TStreamKind::Hls);
    EXPECT_EQ(j.Stream.Container, TStreamContainer::MpegTs);
    EXPECT_EQ(j.Stream.Audio, TAudioCodec::Aac);
    EXPECT_EQ(j.Stream.Extension(), ".aac");
    EXPECT_EQ(j.Stream.State, TStreamState::Complete);
    EXPECT_EQ(j.Stream.SegmentsPresent, 3u);
    EXPECT_DOUBLE_EQ(j.Stream.Duration, 6);
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Complete) << j.Result.Error.Text();
    EXPECT_EQ(j.Bytes, es[0] + es[1] + es[2]);
    EXPECT_EQ(AssembledSize(j.Stream, lookup), static_cast<std::int64_t>(j.Bytes.size()));
    EXPECT_EQ(j.Stream.TagPart()->Url, kBase + "s0.ts");
    EXPECT_EQ(j.Stream.MemberUrls,
              (std::vector<std::string>{kBase + "s0.ts", kBase + "s1.ts", kBase + "s2.ts"}));

    // The middle segment missing: two of three cached, joined up to the hole.
    test::TMemoryLookup holes(dir / "holes");
    test::MakeFolder(dir / "holes");
    holes.Add(kBase + "s0.ts", test::TransportStream(es[0], 0x0F));
    holes.Add(kBase + "s2.ts", test::TransportStream(es[2], 0x0F));
    holes.Add(kBase + "s1.ts", test::TransportStream(es[1], 0x0F), {}, TEntryState::Writing);
    j = Join(holes, kBase + "a.m3u8", "", list);
    EXPECT_EQ(j.Stream.State, TStreamState::Partial);
    EXPECT_EQ(j.Stream.SegmentsPresent, 2u);
    EXPECT_EQ(j.Stream.Joinable, 1u);
    EXPECT_FALSE(j.Stream.Segments[1].Present);
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Partial);
    EXPECT_EQ(j.Bytes, es[0]);

    // Without EXT-X-ENDLIST the stream is live: joined as far as it is, said to be partial.
    j = Join(lookup, kBase + "a.m3u8", "",
             MediaPlaylist({"#EXTINF:2,", "s0.ts", "#EXTINF:2,", "s1.ts"}, false));
    EXPECT_EQ(j.Stream.State, TStreamState::Live);
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Partial);
    EXPECT_EQ(j.Bytes, es[0] + es[1]);

    // A discontinuity stops the join there.
    j = Join(lookup, kBase + "a.m3u8", "",
             MediaPlaylist({"#EXTINF:2,", "s0.ts", "#EXT-X-DISCONTINUITY", "#EXTINF:2,", "s1.ts"}));
    EXPECT_EQ(j.Stream.Joinable, 1u);
    EXPECT_EQ(j.Stream.State, TStreamState::Partial);
    EXPECT_EQ(j.Bytes, es[0]);

    // No segment cached: described, nothing joined.
    j = Join(lookup, kBase + "a.m3u8", "", MediaPlaylist({"#EXTINF:2,", "gone.ts"}));
    EXPECT_EQ(j.Stream.Kind, TStreamKind::Hls);
    EXPECT_EQ(j.Stream.SegmentsPresent, 0u);
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Failed);
    EXPECT_EQ(AssembledSize(j.Stream, lookup), -1);

    // Not a playlist at all.
    j = Join(lookup, kBase + "a.txt", "text/plain", "hello");
    EXPECT_FALSE(j.Stream.IsStream());
    EXPECT_FALSE(j.Error.empty());
}

TEST(StreamAssembler, PackedAudioDropsTheTagsAndStopsAtACodecChange) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string a = test::AdtsFrames(8, 0), b = test::AdtsFrames(8, 8);
    lookup.Add(kBase + "p0.aac", test::Id3Timestamp(126000) + a);
    lookup.Add(kBase + "p1.aac", test::Id3Timestamp(306000) + b);
    lookup.Add(kBase + "p2.aac",
               test::Id3Timestamp(486000) + test::AdtsFrames(8, 0, 4)); // 44.1 kHz
    lookup.Add(kBase + "tiny.aac", "ID3");
    TJoined j = Join(lookup, kBase + "p.m3u8", "audio/mpegurl",
                     MediaPlaylist({"#EXTINF:2,", "p0.aac", "#EXTINF:2,", "p1.aac"}));
    EXPECT_EQ(j.Stream.Container, TStreamContainer::PackedAudio);
    EXPECT_EQ(j.Stream.Extension(), ".aac");
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Complete) << j.Result.Error.Text();
    EXPECT_EQ(j.Bytes, a + b);
    EXPECT_EQ(AssembledSize(j.Stream, lookup), static_cast<std::int64_t>(a.size() + b.size()));

    j = Join(
        lookup, kBase + "p.m3u8", "",
        MediaPlaylist({"#EXTINF:2,", "p0.aac", "#EXTINF:2,", "p1.aac", "#EXTINF:2,", "p2.aac"}));
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Partial);
    EXPECT_EQ(j.Result.SegmentsJoined, 2u);
    EXPECT_NE(j.Result.Error.Text().find("codec"), std::string::npos);
    EXPECT_EQ(j.Bytes, a + b);

    j = Join(
        lookup, kBase + "p.m3u8", "",
        MediaPlaylist({"#EXTINF:2,", "p0.aac", "#EXTINF:2,", "tiny.aac", "#EXTINF:2,", "p1.aac"}));
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Complete) << j.Result.Error.Text();
    EXPECT_EQ(j.Bytes, a + b);
}

// A packed-audio segment's tags are passed over by the documents' size: no footer for flag 0x10
// below version 2.4, and a tag of a version they do not define is passed over all the same.
TEST(StreamAssembler, PackedAudioPassesOverTagsByTheirDocumentedSize) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string a = test::AdtsFrames(8, 0), b = test::AdtsFrames(8, 8);
    const auto tag = [](char major, char flags) {
        return std::string("ID3") + major + '\0' + flags + std::string("\0\0\0\x20", 4) +
               std::string(0x20, '\0');
    };
    lookup.Add(kBase + "v3.aac", tag('\x03', '\x10') + a);
    lookup.Add(kBase + "v5.aac", tag('\x05', '\x00') + b);
    TJoined j = Join(lookup, kBase + "p.m3u8", "audio/mpegurl",
                     MediaPlaylist({"#EXTINF:2,", "v3.aac", "#EXTINF:2,", "v5.aac"}));
    EXPECT_EQ(j.Stream.Container, TStreamContainer::PackedAudio);
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Complete) << j.Result.Error.Text();
    EXPECT_EQ(j.Bytes, a + b);
}

TEST(StreamAssembler, MasterPlaylistTakesEachSlotFromAVariantThatFollows) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    // Low: 22.05 kHz; high: 22.05 kHz at another bit rate; odd: 44.1 kHz.
    const std::string low[3] = {test::AdtsFrames(5, 0), test::AdtsFrames(5, 5),
                                test::AdtsFrames(5, 10)};
    const std::string high[3] = {test::AdtsFrames(9, 100), test::AdtsFrames(9, 109),
                                 test::AdtsFrames(9, 118)};
    const std::string odd = test::AdtsFrames(9, 0, 4);
    const std::string list3 =
        MediaPlaylist({"#EXTINF:2,", "0.aac", "#EXTINF:2,", "1.aac", "#EXTINF:2,", "2.aac"});
    lookup.Add(kBase + "low/v.m3u8", list3);
    lookup.Add(kBase + "high/v.m3u8", list3);
    lookup.Add(kBase + "odd/v.m3u8", list3);
    lookup.Add(kBase + "low/0.aac", low[0]);
    lookup.Add(kBase + "low/2.aac", low[2]);
    lookup.Add(kBase + "high/1.aac", high[1]);
    lookup.Add(kBase + "high/2.aac", high[2]);
    lookup.Add(kBase + "odd/0.aac", odd);
    lookup.Add(kBase + "odd/1.aac", odd);
    lookup.Add(kBase + "odd/2.aac", odd);
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=32000,CODECS=\"mp4a.40.2\"\nlow/v.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\nodd/v.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nhigh/v.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.4d401e,mp4a.40.2\"\nvideo/v.m3u8\n";
    // Slot 0: odd has the highest bandwidth and starts the join; slots 1 and 2 follow in odd.
    TJoined j = Join(lookup, kBase + "master.m3u8", "", master);
    EXPECT_EQ(j.Stream.Tracks.size(), 3u) << "the video variant is no candidate";
    EXPECT_EQ(j.Stream.State, TStreamState::Complete);
    EXPECT_EQ(j.Bytes, odd + odd + odd);

    // Without odd's segments: low at slot 0, then high (higher) for 1 and 2.
    test::TMemoryLookup two(dir / "two");
    test::MakeFolder(dir / "two");
    two.Add(kBase + "low/v.m3u8", list3);
    two.Add(kBase + "high/v.m3u8", list3);
    two.Add(kBase + "odd/v.m3u8", list3);
    two.Add(kBase + "low/0.aac", low[0]);
    two.Add(kBase + "low/2.aac", low[2]);
    two.Add(kBase + "high/1.aac", high[1]);
    two.Add(kBase + "high/2.aac", high[2]);
    two.Add(kBase + "odd/1.aac", odd);
    j = Join(two, kBase + "master.m3u8", "", master);
    EXPECT_EQ(j.Stream.State, TStreamState::Complete) << j.Stream.Note;
    ASSERT_EQ(j.Stream.Segments.size(), 3u);
    EXPECT_EQ(j.Stream.Segments[0].Url, kBase + "low/0.aac");
    EXPECT_EQ(j.Stream.Segments[1].Url, kBase + "high/1.aac") << "odd's cannot follow low's";
    EXPECT_EQ(j.Stream.Segments[2].Url, kBase + "high/2.aac");
    EXPECT_EQ(j.Bytes, low[0] + high[1] + high[2]);
    EXPECT_NE(
        std::find(j.Stream.MemberUrls.begin(), j.Stream.MemberUrls.end(), kBase + "odd/v.m3u8"),
        j.Stream.MemberUrls.end());

    // Only a codec that cannot follow holds slot 1: the track ends there as partial.
    test::TMemoryLookup stuck(dir / "stuck");
    test::MakeFolder(dir / "stuck");
    stuck.Add(kBase + "low/v.m3u8", list3);
    stuck.Add(kBase + "odd/v.m3u8", list3);
    stuck.Add(kBase + "low/0.aac", low[0]);
    stuck.Add(kBase + "odd/1.aac", odd);
    stuck.Add(kBase + "low/2.aac", low[2]);
    j = Join(stuck, kBase + "master.m3u8", "", master);
    EXPECT_EQ(j.Stream.State, TStreamState::Partial);
    EXPECT_EQ(j.Stream.SegmentsPresent, 3u);
    EXPECT_EQ(j.Stream.Joinable, 1u);
    EXPECT_EQ(j.Bytes, low[0]);
    EXPECT_NE(j.Stream.Note.find("cannot follow"), std::string::npos);
}

TEST(StreamAssembler, AudioRenditionsOfAVideoMasterPlaylist) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string list = MediaPlaylist({"#EXTINF:2,", "0.aac"});
    const std::string en = test::AdtsFrames(4, 0), fr = test::AdtsFrames(4, 50);
    for (const char* folder : {"en/", "fr/", "video/"}) {
        lookup.Add(kBase + folder + "v.m3u8", list);
    }
    lookup.Add(kBase + "en/0.aac", en);
    lookup.Add(kBase + "fr/0.aac", fr);
    lookup.Add(kBase + "video/0.aac", test::AdtsFrames(4, 90));
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Fr\",LANGUAGE=\"fr\",URI=\"fr/v.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"En\",LANGUAGE=\"en\",DEFAULT=YES,"
        "URI=\"en/v.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"a\"\n"
        "video/v.m3u8\n";
    const TJoined j = Join(lookup, kBase + "master.m3u8", "", master);
    ASSERT_EQ(j.Stream.Tracks.size(), 1u) << "the default language's rendition alone";
    EXPECT_EQ(j.Stream.Tracks[0].PlaylistUrl, kBase + "en/v.m3u8");
    EXPECT_EQ(j.Stream.Tracks[0].Bandwidth, 900000);
    EXPECT_EQ(j.Bytes, en);
}

TEST(StreamAssembler, EncryptedStreams) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    lookup.Add(kBase + "e0.bin",
               std::string(reinterpret_cast<const char*>(kCipher), sizeof(kCipher)));
    lookup.Add(kBase + "key", std::string(reinterpret_cast<const char*>(kKey.data()), 16));
    lookup.Add(kBase + "short-key", "0123");
    const std::string iv = "IV=0x0f0e0d0c0b0a09080706050403020100";
    // The plaintext is no audio: described as encrypted-and-decryptable, joined to nothing.
    TJoined j = Join(
        lookup, kBase + "e.m3u8", "",
        MediaPlaylist({"#EXT-X-KEY:METHOD=AES-128,URI=\"key\"," + iv, "#EXTINF:2,", "e0.bin"}));
    EXPECT_FALSE(j.Stream.Encrypted);
    EXPECT_TRUE(j.Stream.Segments[0].Aes128);
    for (const std::string& key : {std::string("METHOD=AES-128,URI=\"missing\""),
                                   std::string("METHOD=AES-128,URI=\"short-key\""),
                                   std::string("METHOD=SAMPLE-AES,URI=\"key\""),
                                   std::string("METHOD=AES-128,URI=\"key\",KEYFORMAT=\"com.x\"")}) {
        j = Join(lookup, kBase + "e.m3u8", "",
                 MediaPlaylist({"#EXT-X-KEY:" + key, "#EXTINF:2,", "e0.bin"}));
        EXPECT_TRUE(j.Stream.Encrypted) << key;
        EXPECT_EQ(j.Result.Status, TAssembleStatus::Encrypted) << key;
        EXPECT_TRUE(j.Bytes.empty());
        EXPECT_EQ(AssembledSize(j.Stream, lookup), -1);
    }
}

TEST(StreamAssembler, FragmentedMp4WithByteRangesAndDash) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string init = test::Mp4Init(1, 44100, 2, 44100, std::string("\x12\x10", 2));
    const std::string frag1("\0\0\0\x10moofAAAAAAAA", 16), frag2("\0\0\0\x10moofBBBBBBBB", 16);
    // One file: init, then two fragments, addressed by byte ranges.
    lookup.Add(kBase + "all.mp4", init + frag1 + frag2, "audio/mp4");
    const std::string list = MediaPlaylist(
        {"#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"" + std::to_string(init.size()) + "@0\"",
         "#EXTINF:2,",
         "#EXT-X-BYTERANGE:" + std::to_string(frag1.size()) + "@" + std::to_string(init.size()),
         "all.mp4", "#EXTINF:2,", "#EXT-X-BYTERANGE:" + std::to_string(frag2.size()), "all.mp4"});
    TJoined j = Join(lookup, kBase + "f.m3u8", "", list);
    EXPECT_EQ(j.Stream.Container, TStreamContainer::Fmp4);
    EXPECT_EQ(j.Stream.Audio, TAudioCodec::Aac);
    EXPECT_EQ(j.Stream.Extension(), ".m4a");
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Complete) << j.Result.Error.Text();
    EXPECT_EQ(j.Bytes, init + frag1 + frag2);
    EXPECT_EQ(AssembledSize(j.Stream, lookup), static_cast<std::int64_t>(j.Bytes.size()));
    ASSERT_NE(j.Stream.TagPart(), nullptr);
    EXPECT_EQ(j.Stream.TagPart()->Range, (TByteRange{0, static_cast<std::int64_t>(init.size())}));

    // DASH: two representations whose inits differ only in bit rate join slot by slot.
    lookup.Add(kBase + "d/hi/init.mp4", init);
    lookup.Add(kBase + "d/lo/init.mp4", init);
    lookup.Add(kBase + "d/lo/1.m4s", frag1);
    lookup.Add(kBase + "d/hi/2.m4s", frag2);
    lookup.Add(kBase + "d/lo/2.m4s", "never taken");
    const std::string mpd =
        R"(<MPD mediaPresentationDuration="PT4S"><Period><AdaptationSet mimeType="audio/mp4">
      <SegmentTemplate media="$RepresentationID$/$Number$.m4s" initialization="$RepresentationID$/init.mp4" duration="2"/>
      <Representation id="lo" bandwidth="1"/><Representation id="hi" bandwidth="2"/></AdaptationSet></Period></MPD>)";
    j = Join(lookup, kBase + "d/m.mpd", "application/dash+xml", mpd);
    EXPECT_EQ(j.Stream.Kind, TStreamKind::Dash);
    EXPECT_EQ(j.Stream.State, TStreamState::Complete) << j.Stream.Note;
    EXPECT_EQ(j.Bytes, init + frag1 + frag2);
    // Protected content is not joined.
    j = Join(
        lookup, kBase + "d/m.mpd", "",
        R"(<MPD mediaPresentationDuration="PT4S"><Period><AdaptationSet mimeType="audio/mp4"><ContentProtection/>
      <SegmentTemplate media="$RepresentationID$/$Number$.m4s" initialization="$RepresentationID$/init.mp4" duration="2"/>
      <Representation id="lo" bandwidth="1"/></AdaptationSet></Period></MPD>)");
    EXPECT_TRUE(j.Stream.Encrypted);
    EXPECT_EQ(j.Result.Status, TAssembleStatus::Encrypted);
}

// ---------------------------------------------------------------------------------------------
// Playlists a hostile page can have the browser cache: each is described and joined in a child
// process bounded in time and memory, which answers with a summary of what it found, so that a
// description or a join that grows without bound fails a comparison, not the test run.

#ifndef _WIN32
constexpr std::size_t kProbeMemory = std::size_t{768} << 20;

// `count` segment lines, `name` + number + ".aac" (or `name` itself when `same`).
std::string SegmentLines(std::size_t count, const std::string& name, bool same = false) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "#EXTINF:2,\n" + (same ? name : name + std::to_string(i) + ".aac") + "\n";
    }
    return text;
}

std::string PlaylistOf(const std::string& lines, const std::string& head = {}) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + head + lines + "#EXT-X-ENDLIST\n";
}

// The facts a bound decides: tracks, slots, whether it was cut, the state, whether the note says
// so; the join's status, its error's code and the bytes it wrote; the size it tells beforehand.
std::string Summary(TResourceLookup& lookup, const std::string& url, const std::string& body) {
    std::string error, bytes;
    const TStreamDescription s = DescribeStream({url, "", body}, lookup, error);
    TStringSink sink(bytes);
    const TAssembleResult r = AssembleStream(s, lookup, sink);
    const bool bound = s.Note.find("left out") != std::string::npos;
    return "tracks " + std::to_string(s.Tracks.size()) + ", slots " +
           std::to_string(s.Segments.size()) + ", joinable " + std::to_string(s.Joinable) +
           (s.Cut ? ", cut" : "") + (bound ? ", said" : "") + (s.TooLarge ? ", too large" : "") +
           ", " + std::string(StreamStateName(s.State)) + "; joined " +
           std::to_string(r.SegmentsJoined) + ", " + std::to_string(bytes.size()) + " bytes" +
           (r.Error.Code == TErrorCode::TooLarge ? ", TooLarge" : "") + "; size " +
           std::to_string(AssembledSize(s, lookup));
}

TEST(StreamBounds, OneDescriptionHoldsSoMuchAcrossTheVariantsItReads) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string frames = test::AdtsFrames(4, 0);
    lookup.Add(kBase + "s0.aac", frames);
    lookup.Add(kBase + "big.m3u8", PlaylistOf(SegmentLines(kMaxPlaylistSegments, "s")));
    for (int v = 0; v < 3; ++v) { // 60,000 segments each: 180,000 in all
        lookup.Add(kBase + "w" + std::to_string(v) + ".m3u8", PlaylistOf(SegmentLines(60000, "s")));
    }
    for (int v = 0; v < 70; ++v) {
        lookup.Add(kBase + "t" + std::to_string(v) + ".m3u8", PlaylistOf(SegmentLines(1, "s")));
    }
    const auto master = [](const std::string& prefix, int count, bool distinct) {
        std::string text = "#EXTM3U\n";
        for (int v = 0; v < count; ++v) {
            text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(64000 + v) +
                    ",CODECS=\"mp4a.40.2\"\n" + prefix + (distinct ? std::to_string(v) : "") +
                    ".m3u8\n";
        }
        return text;
    };
    // A key URI of 1 MiB that every segment keeps a copy of.
    const std::string longKey =
        "#EXT-X-KEY:METHOD=AES-128,URI=\"" + std::string(1 << 20, 'k') + "\"\n";
    const std::size_t keyedSegments =
        kMaxStreamUrlBytes / ((1 << 20) + kBase.size() * 2 + std::string("s0.aacAES-128").size());
    const std::string fewKeyed = std::to_string(keyedSegments);
    // A DASH template of 1 MiB, filled in for 100,000 segments.
    const std::string longTemplate =
        R"(<MPD mediaPresentationDuration="PT200000S"><Period><AdaptationSet mimeType="audio/mp4">)"
        R"(<SegmentTemplate media=")" +
        std::string(1 << 20, 't') +
        R"($Number$.m4s" duration="2"/><Representation id="a" bandwidth="1"/></AdaptationSet>)"
        R"(</Period></MPD>)";
    std::size_t templated = 0;
    for (std::size_t bytes = 0; bytes < kMaxStreamUrlBytes; ++templated) {
        bytes += kBase.size() + (1 << 20) + std::to_string(templated + 1).size() + 4;
    }
    const struct {
        const char* Name;
        std::string Url, Body, Expected;
    } cases[] = {
        {"one media playlist named by 1,000 variants: read once, one candidate", kBase + "m.m3u8",
         master("big", 1000, false),
         "tracks 1, slots 100000, joinable 1, partial; joined 1, " + std::to_string(frames.size()) +
             " bytes; size " + std::to_string(frames.size())},
        // The second (the fastest) cut at 40,000: the timeline as far as the bound.
        {"three playlists of 60,000 segments: 100,000 in all", kBase + "m.m3u8",
         master("w", 3, true),
         "tracks 2, slots 40000, joinable 1, cut, said, partial; joined 1, " +
             std::to_string(frames.size()) + " bytes; size " + std::to_string(frames.size())},
        {"70 variants: 64 playlists read", kBase + "m.m3u8", master("t", 70, true),
         "tracks 64, slots 1, joinable 1, cut, said, partial; joined 1, " +
             std::to_string(frames.size()) + " bytes; size " + std::to_string(frames.size())},
        {"a long key URI copied into 100,000 segments", kBase + "k.m3u8",
         PlaylistOf(longKey + SegmentLines(kMaxPlaylistSegments, "s")),
         "tracks 1, slots " + fewKeyed +
             ", joinable 1, cut, said, partial; joined 0, 0 bytes; size -1"},
        {"a DASH template of 1 MiB for 100,000 segments", kBase + "d.mpd", longTemplate,
         "tracks 1, slots " + std::to_string(templated) +
             ", joinable 0, cut, said, partial; joined 0, 0 bytes; size -1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            test::RunBounded([&] { return Summary(lookup, c.Url, c.Body); }, 60, kProbeMemory),
            c.Expected)
            << c.Name;
    }
}

TEST(StreamBounds, AJoinTakesEachPartOnceAndNoMoreThanTheCacheHoldsOfIt) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string frames = test::AdtsFrames(40, 0);
    lookup.Add(kBase + "p.aac", frames);
    const std::string init = test::Mp4Init(1, 44100, 2, 44100, std::string("\x12\x10", 2));
    std::string fragment("\0\0\0\x10moofAAAAAAAA", 16);
    fragment.resize(1 << 20, 'x');
    lookup.Add(kBase + "init.mp4", init);
    lookup.Add(kBase + "f.m4s", fragment);
    const std::string map = "#EXT-X-MAP:URI=\"init.mp4\"\n";
    // Ranges of 512 KiB, each 1 KiB further into the fragment: each part distinct, together
    // 1,000 times more than it holds.
    std::string shifted;
    for (int i = 0; i < 1000; ++i) {
        shifted += "#EXTINF:2,\n#EXT-X-BYTERANGE:524288@" + std::to_string(i * 512) + "\nf.m4s\n";
    }
    // The fragment in four ranges that cover it: joined as the control.
    std::string quarters;
    for (int i = 0; i < 4; ++i) {
        quarters +=
            "#EXTINF:2,\n#EXT-X-BYTERANGE:262144@" + std::to_string(i * 262144) + "\nf.m4s\n";
    }
    const std::string whole = std::to_string(init.size() + fragment.size());
    const struct {
        const char* Name;
        std::string Body, Expected;
    } cases[] = {
        {"a packed-audio segment named 100,000 times",
         PlaylistOf(SegmentLines(kMaxPlaylistSegments, "p.aac", true)),
         "tracks 1, slots 100000, joinable 100000, too large, partial; joined 0, 0 bytes, "
         "TooLarge; size -1"},
        {"a 1 MiB fMP4 fragment named 100,000 times",
         PlaylistOf(SegmentLines(kMaxPlaylistSegments, "f.m4s", true), map),
         "tracks 1, slots 100000, joinable 100000, too large, partial; joined 0, 0 bytes, "
         "TooLarge; size -1"},
        {"overlapping ranges of one fragment", PlaylistOf(shifted, map),
         "tracks 1, slots 1000, joinable 1000, too large, partial; joined 0, 0 bytes, "
         "TooLarge; size -1"},
        {"ranges that cover a fragment once", PlaylistOf(quarters, map),
         "tracks 1, slots 4, joinable 4, complete; joined 4, " + whole + " bytes; size " + whole},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::RunBounded([&] { return Summary(lookup, kBase + "r.m3u8", c.Body); }, 60,
                                   kProbeMemory),
                  c.Expected)
            << c.Name;
    }
}

// A codec change inside one variant ends the join there, and the description says so too.
TEST(StreamBounds, ACodecChangeInsideAVariantEndsTheJoin) {
    TTempDir dir;
    test::TMemoryLookup lookup(dir.Path());
    const std::string aac[2] = {test::AdtsFrames(8, 0), test::AdtsFrames(8, 8)};
    std::string mp3;
    for (int i = 0; i < 8; ++i) {
        mp3 += test::Mp3Frame(static_cast<unsigned char>(i));
    }
    lookup.Add(kBase + "c0.aac", aac[0]);
    lookup.Add(kBase + "c1.aac", mp3);
    lookup.Add(kBase + "c2.aac", aac[1]);
    int cc = 0;
    lookup.Add(kBase + "c0.ts", test::TransportStream(aac[0], 0x0F, 500, 0x101, &cc));
    lookup.Add(kBase + "c1.ts", test::TransportStream(mp3, 0x03, 500, 0x101, &cc));
    lookup.Add(kBase + "c2.ts", test::TransportStream(aac[1], 0x0F, 500, 0x101, &cc));
    const std::string expected = "tracks 1, slots 3, joinable 1, partial; joined 1, " +
                                 std::to_string(aac[0].size()) + " bytes; size " +
                                 std::to_string(aac[0].size());
    for (const std::string suffix : {".aac", ".ts"}) {
        const std::string list = PlaylistOf("#EXTINF:2,\nc0" + suffix + "\n#EXTINF:2,\nc1" +
                                            suffix + "\n#EXTINF:2,\nc2" + suffix + "\n");
        EXPECT_EQ(test::RunBounded([&] {
                      std::string error;
                      const TStreamDescription s =
                          DescribeStream({kBase + "c.m3u8", "", list}, lookup, error);
                      return Summary(lookup, kBase + "c.m3u8", list) + "; " +
                             std::to_string(s.SegmentsPresent) + " present" +
                             (s.Note.find("another codec") != std::string::npos ? ", said" : "");
                  }),
                  expected + "; 3 present, said")
            << suffix;
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// The real Chromium caches

std::string Fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
    return text;
}

const nlohmann::json& Manifest() {
    static const nlohmann::json manifest =
        nlohmann::json::parse(test::ReadFile(test::DataFile("browser/streams.json")));
    return manifest;
}

std::string CacheFolder() {
    return test::DataFile("browser/" + Manifest()["cache"].get<std::string>());
}

// Describes and joins a stream of the real cache, its playlist read from its entry.
TJoined JoinCached(test::TFolderLookup& lookup, const std::string& url) {
    TCacheEntry entry;
    std::string body, error;
    if (!lookup.Find(url, entry) || !ReadPlaylistBody(entry, body, error)) {
        ADD_FAILURE() << "cannot read the playlist " << url << ": " << error;
        return {};
    }
    EXPECT_NE(PlaylistKind(entry.ContentType, body), TStreamKind::None) << url;
    return Join(lookup, url, entry.ContentType, body);
}

const nlohmann::json& Stream(std::string_view name) {
    for (const auto& stream : Manifest()["streams"]) {
        if (stream["name"] == name) {
            return stream;
        }
    }
    throw std::runtime_error("no stream " + std::string(name) + " in streams.json");
}

TEST(StreamFixtures, EveryStreamJoinsToWhatWasServed) {
    test::TFolderLookup lookup(CacheFolder());
    ASSERT_GE(Manifest()["streams"].size(), 8u);
    for (const auto& s : Manifest()["streams"]) {
        const std::string name = s["name"];
        SCOPED_TRACE(name);
        const TJoined j = JoinCached(lookup, s["url"]);
        EXPECT_EQ(StreamKindName(j.Stream.Kind), s["kind"].get<std::string>());
        EXPECT_EQ(StreamContainerName(j.Stream.Container), s["container"].get<std::string>());
        EXPECT_EQ(CodecName(j.Stream.Audio), s["audio"].get<std::string>());
        EXPECT_EQ(j.Stream.State, TStreamState::Complete) << j.Stream.Note;
        EXPECT_FALSE(j.Stream.Encrypted);
        std::vector<std::string> slots;
        for (const TStreamSegment& segment : j.Stream.Segments) {
            slots.push_back(segment.Url);
        }
        EXPECT_EQ(slots, s["segments"].get<std::vector<std::string>>());
        EXPECT_EQ(j.Result.Status, TAssembleStatus::Complete) << j.Result.Error.Text();
        EXPECT_EQ(j.Result.SkippedBytes, 0);
        EXPECT_EQ(j.Bytes.size(), s["joined"]["size"].get<std::size_t>());
        EXPECT_EQ(Fnv1a64(j.Bytes), s["joined"]["fnv1a64"].get<std::string>());
        EXPECT_EQ(AssembledSize(j.Stream, lookup), static_cast<std::int64_t>(j.Bytes.size()));
        const std::string ext = s["container"] == "fmp4" ? ".m4a"
                                : s["container"] == "webm"
                                    ? ".webm"
                                    : std::string(".").append(s["audio"].get<std::string>());
        EXPECT_EQ(j.Stream.Extension(), ext);
        // Every entry of the stream is one of its members (so that none is listed on its own).
        for (const auto& entry : s["entries"]) {
            const std::string url = entry["url"];
            EXPECT_TRUE(url == s["url"] || std::binary_search(j.Stream.MemberUrls.begin(),
                                                              j.Stream.MemberUrls.end(), url))
                << url;
        }
    }
}

TEST(StreamFixtures, MissingPartsOfRealStreams) {
    {
        // A segment the browser did not keep: joined up to it.
        test::TFolderLookup lookup(CacheFolder());
        const auto& s = Stream("hls-ts-mp3");
        lookup.Forget(s["segments"][2]);
        const TJoined j = JoinCached(lookup, s["url"]);
        EXPECT_EQ(j.Stream.State, TStreamState::Partial);
        EXPECT_EQ(j.Stream.Joinable, 2u);
        EXPECT_EQ(j.Stream.SegmentsPresent, j.Stream.Segments.size() - 1);
        EXPECT_EQ(j.Result.Status, TAssembleStatus::Partial);
        EXPECT_EQ(j.Result.SegmentsJoined, 2u);
        EXPECT_GT(j.Bytes.size(), 1000u);
        EXPECT_LT(j.Bytes.size(), s["joined"]["size"].get<std::size_t>());
        EXPECT_EQ(AssembledSize(j.Stream, lookup), static_cast<std::int64_t>(j.Bytes.size()));
    }
    {
        // The key gone: the stream is encrypted and not joined.
        test::TFolderLookup lookup(CacheFolder());
        const auto& s = Stream("hls-aes");
        for (const auto& entry : s["entries"]) {
            if (entry["url"].get<std::string>().find("key") != std::string::npos) {
                lookup.Forget(entry["url"]);
            }
        }
        const TJoined j = JoinCached(lookup, s["url"]);
        EXPECT_TRUE(j.Stream.Encrypted);
        EXPECT_EQ(j.Result.Status, TAssembleStatus::Encrypted);
    }
    {
        // Without its initialization segment an fMP4 stream has nothing to join.
        test::TFolderLookup lookup(CacheFolder());
        const auto& s = Stream("dash-fmp4");
        for (const auto& entry : s["entries"]) {
            if (entry["url"].get<std::string>().find("init") != std::string::npos) {
                lookup.Forget(entry["url"]);
            }
        }
        const TJoined j = JoinCached(lookup, s["url"]);
        EXPECT_EQ(j.Stream.SegmentsPresent, 0u);
        EXPECT_EQ(j.Result.Status, TAssembleStatus::Failed);
    }
    {
        // A master playlist whose later slots are gone from every variant.
        test::TFolderLookup lookup(CacheFolder());
        const auto& s = Stream("hls-master");
        for (const auto& entry : s["entries"]) {
            const std::string url = entry["url"];
            if (url.find("seg3") != std::string::npos) {
                lookup.Forget(url);
            }
        }
        const TJoined j = JoinCached(lookup, s["url"]);
        EXPECT_EQ(j.Stream.State, TStreamState::Partial);
        EXPECT_EQ(j.Stream.Joinable, j.Stream.Segments.size() - 1);
        EXPECT_EQ(j.Result.Status, TAssembleStatus::Partial);
    }
}

} // namespace
} // namespace sonavire
