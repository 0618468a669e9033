// The part of Media Foundation's media engine (Windows 8 and later) that the player uses, as the
// system's mfmediaengine.h declares it. The mingw-w64 headers this project builds with lack that
// header, so the interfaces are declared here in the system's method order (a COM interface is
// its table of methods: every slot up to the last one called must be in place).
// Included by Win32MediaEngine.cpp only.
#pragma once

#include <windows.h>

#include <mfobjects.h>
#include <unknwn.h>

// winbase.h's old macro would rename the engine's method of the same name.
#undef GetCurrentTime

namespace sonavire::win32::mfengine {

// {B44392DA-499B-446B-A4CB-005FEAD0E6D5}
inline constexpr GUID kClsidClassFactory = {
    0xb44392da, 0x499b, 0x446b, {0xa4, 0xcb, 0x00, 0x5f, 0xea, 0xd0, 0xe6, 0xd5}};
// IMFMediaEngineClassFactory {4D645ACE-26AA-4688-9BE1-DF3516990B93}
inline constexpr GUID kIidClassFactory = {
    0x4d645ace, 0x26aa, 0x4688, {0x9b, 0xe1, 0xdf, 0x35, 0x16, 0x99, 0x0b, 0x93}};
// IMFMediaEngineNotify {FEE7C112-E776-42B5-9BBF-0048524E2BD5}
inline constexpr GUID kIidNotify = {
    0xfee7c112, 0xe776, 0x42b5, {0x9b, 0xbf, 0x00, 0x48, 0x52, 0x4e, 0x2b, 0xd5}};
// IMFMediaEngineEx {83015EAD-B1E6-40D0-A98A-37145FFE1AD1}
inline constexpr GUID kIidEngineEx = {
    0x83015ead, 0xb1e6, 0x40d0, {0xa9, 0x8a, 0x37, 0x14, 0x5f, 0xfe, 0x1a, 0xd1}};
// The attribute that hands the engine its IMFMediaEngineNotify {C60381B8-83A4-41F8-...}.
inline constexpr GUID kAttributeCallback = {
    0xc60381b8, 0x83a4, 0x41f8, {0xa3, 0xd0, 0xde, 0x05, 0x07, 0x68, 0x49, 0xa9}};

// Creation flags: sound only, so no window or video device is needed.
inline constexpr DWORD kAudioOnly = 0x1;

// MF_MEDIA_ENGINE_EVENT values the player waits for.
enum TEvent : DWORD {
    kEventLoadStart = 1,
    kEventAbort = 4,
    kEventError = 5,
    kEventPlay = 8,
    kEventPause = 9,
    kEventLoadedMetadata = 10,
    kEventLoadedData = 11,
    kEventPlaying = 13,
    kEventCanPlay = 14,
    kEventEnded = 19,
};

// MF_MEDIA_ENGINE_ERR: what an error event's first parameter says.
enum TError : DWORD {
    kErrNone = 0,
    kErrAborted = 1,
    kErrNetwork = 2,
    kErrDecode = 3,
    kErrSourceNotSupported = 4,
    kErrEncrypted = 5,
};

struct IMediaError : public IUnknown {
    virtual USHORT STDMETHODCALLTYPE GetErrorCode() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetExtendedErrorCode() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetErrorCode(DWORD error) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetExtendedErrorCode(HRESULT error) = 0;
};

struct IMediaTimeRange; // not used: its pointers only hold slots

struct IMediaEngineNotify : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EventNotify(DWORD event, DWORD_PTR param1, DWORD param2) = 0;
};

struct IMediaEngine : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetError(IMediaError** error) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetErrorCode(DWORD error) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSourceElements(IUnknown* elements) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(BSTR url) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentSource(BSTR* url) = 0;
    virtual USHORT STDMETHODCALLTYPE GetNetworkState() = 0;
    virtual DWORD STDMETHODCALLTYPE GetPreload() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPreload(DWORD preload) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBuffered(IMediaTimeRange** buffered) = 0;
    virtual HRESULT STDMETHODCALLTYPE Load() = 0;
    virtual HRESULT STDMETHODCALLTYPE CanPlayType(BSTR type, DWORD* answer) = 0;
    virtual USHORT STDMETHODCALLTYPE GetReadyState() = 0;
    virtual BOOL STDMETHODCALLTYPE IsSeeking() = 0;
    virtual double STDMETHODCALLTYPE GetCurrentTime() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentTime(double seekTime) = 0;
    virtual double STDMETHODCALLTYPE GetStartTime() = 0;
    virtual double STDMETHODCALLTYPE GetDuration() = 0;
    virtual BOOL STDMETHODCALLTYPE IsPaused() = 0;
    virtual double STDMETHODCALLTYPE GetDefaultPlaybackRate() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultPlaybackRate(double rate) = 0;
    virtual double STDMETHODCALLTYPE GetPlaybackRate() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPlaybackRate(double rate) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPlayed(IMediaTimeRange** played) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSeekable(IMediaTimeRange** seekable) = 0;
    virtual BOOL STDMETHODCALLTYPE IsEnded() = 0;
    virtual BOOL STDMETHODCALLTYPE GetAutoPlay() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAutoPlay(BOOL autoPlay) = 0;
    virtual BOOL STDMETHODCALLTYPE GetLoop() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetLoop(BOOL loop) = 0;
    virtual HRESULT STDMETHODCALLTYPE Play() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual BOOL STDMETHODCALLTYPE GetMuted() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMuted(BOOL muted) = 0;
    virtual double STDMETHODCALLTYPE GetVolume() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVolume(double volume) = 0;
    virtual BOOL STDMETHODCALLTYPE HasVideo() = 0;
    virtual BOOL STDMETHODCALLTYPE HasAudio() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNativeVideoSize(DWORD* cx, DWORD* cy) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVideoAspectRatio(DWORD* cx, DWORD* cy) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
    virtual HRESULT STDMETHODCALLTYPE TransferVideoFrame(IUnknown* target, const void* source,
                                                         const RECT* destination,
                                                         const void* border) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnVideoStreamTick(LONGLONG* presentationTime) = 0;
};

// Only its first method is used, which follows the engine's last.
struct IMediaEngineEx : public IMediaEngine {
    virtual HRESULT STDMETHODCALLTYPE SetSourceFromByteStream(IMFByteStream* stream, BSTR url) = 0;
};

struct IMediaEngineClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(DWORD flags, IMFAttributes* attributes,
                                                     IMediaEngine** engine) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateTimeRange(IMediaTimeRange** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateError(IMediaError** error) = 0;
};

} // namespace sonavire::win32::mfengine
