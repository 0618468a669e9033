#include "front/win32/Win32MediaEngine.h"

#include "util/zepWin32.h" // windows.h first

#include "front/win32/MediaEngineApi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mfapi.h>
#include <mutex>
#include <objbase.h>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sonavire::win32 {
namespace {

namespace mfe = mfengine;
using namespace std::chrono_literals;

// How long the engine may take to read a file's format, or to start or refuse playing it. A
// local file takes milliseconds; the bound only keeps a stuck decoder from freezing the window.
constexpr auto kEngineAnswerTime = 5s;
// How long the window waits for a command handed to the engine's thread (opening includes
// starting Media Foundation and shutting the last file's engine down), and for an engine to
// shut down when its file is closed.
constexpr std::chrono::milliseconds kCommandTime = kEngineAnswerTime + 5s;
constexpr std::chrono::milliseconds kCloseTime = 2s;

[[noreturn]] void Fail(const std::string& fileName, const std::string& why) {
    throw std::runtime_error(fileName + ": Media Foundation: " + why);
}

std::string HResultText(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message != nullptr) {
        text = Trim(NarrowText(std::wstring_view(message, length)));
    }
    if (message != nullptr) {
        LocalFree(message);
    }
    return text.empty() ? std::string(code) : text + " (" + code + ")";
}

// What an engine's error event says, in words.
std::string EngineErrorText(DWORD error, HRESULT extended) {
    std::string text;
    switch (error) {
    case mfe::kErrAborted:
        text = "loading was aborted";
        break;
    case mfe::kErrNetwork:
        text = "the file cannot be read";
        break;
    case mfe::kErrDecode:
        text = "the file cannot be decoded";
        break;
    case mfe::kErrSourceNotSupported:
        text = "the file cannot be opened, or no decoder of this system takes it";
        break;
    case mfe::kErrEncrypted:
        text = "the file is protected";
        break;
    default:
        text = "error " + std::to_string(error);
        break;
    }
    if (FAILED(extended)) {
        text += ": " + HResultText(extended);
    }
    return text;
}

// A library of the system folder, never one found beside the program or in the current folder.
HMODULE LoadSystemLibrary(const wchar_t* name) {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return nullptr;
    }
    const std::wstring path = std::wstring(folder, length) + L"\\" + name;
    return LoadLibraryW(path.c_str());
}

template <typename TFunction> TFunction Procedure(HMODULE library, const char* name) {
    const FARPROC proc = GetProcAddress(library, name);
    // Through the generic function type, which converts to any other without complaint.
    return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(proc));
}

// Media Foundation's entry points, looked up at run time so that the program does not need
// Media Foundation to start.
struct TMediaFoundation {
    using TStartup = HRESULT(WINAPI*)(ULONG, DWORD);
    using TShutdown = HRESULT(WINAPI*)();
    using TCreateAttributes = HRESULT(WINAPI*)(IMFAttributes**, UINT32);
    using TCreateFile = HRESULT(WINAPI*)(MF_FILE_ACCESSMODE, MF_FILE_OPENMODE, MF_FILE_FLAGS,
                                         LPCWSTR, IMFByteStream**);
    using TAllocString = BSTR(WINAPI*)(const OLECHAR*);
    using TFreeString = void(WINAPI*)(BSTR);

    TStartup Startup = nullptr;
    TShutdown Shutdown = nullptr;
    TCreateAttributes CreateAttributes = nullptr;
    TCreateFile CreateFileStream = nullptr;
    TAllocString AllocString = nullptr;
    TFreeString FreeString = nullptr;
    std::string Failure; // empty when Media Foundation is at hand, else why it is not
};

// Loads Media Foundation at its first use and keeps it loaded for the rest of the process: an
// engine the system keeps stuck (see TEngineThread) may still be running its code.
const TMediaFoundation& MediaFoundation() {
    static const TMediaFoundation loaded = [] {
        TMediaFoundation mf;
        const HMODULE platform = LoadSystemLibrary(L"mfplat.dll");
        const HMODULE automation = LoadSystemLibrary(L"oleaut32.dll");
        if (platform == nullptr || automation == nullptr) {
            mf.Failure = "not installed on this system";
            return mf;
        }
        mf.Startup = Procedure<TMediaFoundation::TStartup>(platform, "MFStartup");
        mf.Shutdown = Procedure<TMediaFoundation::TShutdown>(platform, "MFShutdown");
        mf.CreateAttributes =
            Procedure<TMediaFoundation::TCreateAttributes>(platform, "MFCreateAttributes");
        mf.CreateFileStream = Procedure<TMediaFoundation::TCreateFile>(platform, "MFCreateFile");
        mf.AllocString = Procedure<TMediaFoundation::TAllocString>(automation, "SysAllocString");
        mf.FreeString = Procedure<TMediaFoundation::TFreeString>(automation, "SysFreeString");
        if (mf.Startup == nullptr || mf.Shutdown == nullptr || mf.CreateAttributes == nullptr ||
            mf.CreateFileStream == nullptr || mf.AllocString == nullptr ||
            mf.FreeString == nullptr) {
            mf.Failure = "this system's version lacks what playing needs";
        }
        return mf;
    }();
    return loaded;
}

// Receives the engine's events on Media Foundation's threads and lets the engine's thread wait
// for them.
class TEngineEvents final : public mfe::IMediaEngineNotify {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, mfe::kIidNotify)) {
            *object = static_cast<mfe::IMediaEngineNotify*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE EventNotify(DWORD event, DWORD_PTR param1, DWORD param2) override {
        {
            std::lock_guard lock(mutex_);
            if (event < 32) {
                seen_ |= 1u << event;
            }
            if (event == mfe::kEventError && !errored_) {
                errored_ = true;
                error_ = static_cast<DWORD>(param1);
                extended_ = static_cast<HRESULT>(param2);
            }
        }
        changed_.notify_all();
        return S_OK;
    }

    // Forgets the events seen so far (not an error: the engine stays failed).
    void Forget() {
        std::lock_guard lock(mutex_);
        seen_ = 0;
    }

    // Waits until one of `events` (a mask of 1 << event) or an error has arrived, or `time` has
    // passed. Empty when one of `events` came, else the error's text.
    std::string Await(std::uint32_t events, std::chrono::milliseconds time) {
        std::unique_lock lock(mutex_);
        const bool answered =
            changed_.wait_for(lock, time, [&] { return errored_ || (seen_ & events) != 0; });
        if (errored_) {
            return EngineErrorText(error_, extended_);
        }
        return answered ? std::string() : std::string("the media engine does not answer");
    }

private:
    std::atomic<ULONG> references_{1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t seen_ = 0;
    bool errored_ = false;
    DWORD error_ = 0;
    HRESULT extended_ = S_OK;
};

constexpr std::uint32_t Mask(DWORD event) {
    return 1u << event;
}

// Holds one reference to a COM object and gives it back when it goes.
template <typename TInterface> class TComPointer {
public:
    TComPointer() = default;
    ~TComPointer() {
        if (pointer_ != nullptr) {
            pointer_->Release();
        }
    }
    TComPointer(const TComPointer&) = delete;
    TComPointer& operator=(const TComPointer&) = delete;

    TInterface* Get() const { return pointer_; }
    TInterface* operator->() const { return pointer_; }
    TInterface** Out() { return &pointer_; }
    void** OutVoid() { return reinterpret_cast<void**>(&pointer_); }

private:
    TInterface* pointer_ = nullptr;
};

template <typename TInterface> void ReleaseAndClear(TInterface*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

} // namespace

// The player's engines, one file's at a time, on a thread of their own in the multithreaded
// apartment; the thread starts Media Foundation first and shuts it down at its end. The thread
// shares this object with the player, so a thread that the system keeps stuck in a call (Wine's
// media source can deadlock when shut down mid-stream) outlives the player safely: the player
// gives up on it after a bound and goes on with a new thread. The members below the queue are
// touched on the thread only.
class TMediaEnginePlayer::TEngineThread {
public:
    static std::shared_ptr<TEngineThread> Start() {
        std::shared_ptr<TEngineThread> thread(new TEngineThread);
        thread->thread_ = std::thread([thread] { thread->Main(); });
        return thread;
    }

    // Runs `task` on the thread and waits at most `time` for it; what it throws is thrown
    // here. False when it did not end in time: the thread is then stuck.
    bool Run(std::function<void()> task, std::chrono::milliseconds time) {
        std::unique_lock lock(mutex_);
        task_ = std::move(task);
        const std::uint64_t ticket = ++posted_;
        failure_ = nullptr;
        changed_.notify_all();
        if (!changed_.wait_for(lock, time, [&] { return done_ == ticket; })) {
            return false;
        }
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
        return true;
    }

    // Has the thread shut its engine and Media Foundation down and end, waiting at most `time`
    // for it; then the thread is joined. False when it did not end in time: it is left to end
    // by itself, if ever. Once ended or left, nothing more happens.
    bool End(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable()) {
            return ended_;
        }
        ending_ = true;
        changed_.notify_all();
        const bool ended = changed_.wait_for(lock, time, [&] { return ended_; });
        lock.unlock();
        if (ended) {
            thread_.join(); // it is leaving: at once
        } else {
            thread_.detach();
        }
        return ended;
    }

    // The tasks, run on the thread.
    // Shuts the last file's engine down and opens `fileName` with a new one; on failure nothing
    // is left open.
    void Open(const std::string& fileName);
    void Play(const std::string& fileName);
    void Stop(const std::string& fileName);
    void CloseEngine();

private:
    TEngineThread() = default;
    void Main();
    void OpenEngine(const std::string& fileName);
    // Pauses the engine and waits until it has; empty when it did, else why not.
    std::string Pause();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_; // the task to run, empty for none
    std::uint64_t posted_ = 0;   // tasks handed over
    std::uint64_t done_ = 0;     // tasks run
    std::exception_ptr failure_; // what the last task threw
    bool ending_ = false;        // end once no task is left
    bool ended_ = false;         // all is shut down; the thread is leaving
    std::thread thread_;

    bool started_ = false; // MFStartup succeeded on this thread
    mfe::IMediaEngine* engine_ = nullptr;
    TEngineEvents* events_ = nullptr;
};

void TMediaEnginePlayer::TEngineThread::Main() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return ending_ || task_; });
        if (!task_) {
            break; // ending, nothing left to run
        }
        const std::function<void()> task = std::exchange(task_, nullptr);
        lock.unlock();
        std::exception_ptr failure;
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        ++done_;
        changed_.notify_all();
    }
    lock.unlock();
    CloseEngine();
    if (started_) {
        MediaFoundation().Shutdown();
    }
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    lock.lock();
    ended_ = true;
    changed_.notify_all();
}

void TMediaEnginePlayer::TEngineThread::CloseEngine() {
    if (engine_ != nullptr) {
        // Brought to a halt before it is taken apart: Wine's decoders can fault when shut down
        // while data still streams through them.
        Pause();
        engine_->Shutdown();
    }
    ReleaseAndClear(engine_);
    ReleaseAndClear(events_);
}

void TMediaEnginePlayer::TEngineThread::Open(const std::string& fileName) {
    CloseEngine();
    try {
        OpenEngine(fileName);
    } catch (...) {
        CloseEngine();
        throw;
    }
}

void TMediaEnginePlayer::TEngineThread::OpenEngine(const std::string& fileName) {
    const TMediaFoundation& mf = MediaFoundation();
    if (!mf.Failure.empty()) {
        Fail(fileName, mf.Failure);
    }
    if (!started_) {
        if (const HRESULT result = mf.Startup(MF_VERSION, MFSTARTUP_NOSOCKET); FAILED(result)) {
            Fail(fileName, "cannot start: " + HResultText(result));
        }
        started_ = true;
    }
    TComPointer<mfe::IMediaEngineClassFactory> factory;
    HRESULT result = CoCreateInstance(mfe::kClsidClassFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      mfe::kIidClassFactory, factory.OutVoid());
    if (FAILED(result)) {
        Fail(fileName, "this system has no media engine (Windows 8 and later have it): " +
                           HResultText(result));
    }
    // The engine reads the file through a stream opened here rather than by a URL, so that no
    // character of the name ('#', '%') is taken for part of an address and long paths open.
    // Others may go on writing the file meanwhile (a browser filling its cache).
    TComPointer<IMFByteStream> stream;
    result = mf.CreateFileStream(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST,
                                 MF_FILEFLAGS_ALLOW_WRITE_SHARING, WidePath(fileName).c_str(),
                                 stream.Out());
    if (FAILED(result)) {
        Fail(fileName, "cannot open the file: " + HResultText(result));
    }
    TComPointer<IMFAttributes> attributes;
    result = mf.CreateAttributes(attributes.Out(), 1);
    if (FAILED(result)) {
        Fail(fileName, HResultText(result));
    }
    events_ = new TEngineEvents;
    result = attributes->SetUnknown(mfe::kAttributeCallback,
                                    static_cast<mfe::IMediaEngineNotify*>(events_));
    if (SUCCEEDED(result)) {
        result = factory->CreateInstance(mfe::kAudioOnly, attributes.Get(), &engine_);
    }
    TComPointer<mfe::IMediaEngineEx> engineEx;
    if (SUCCEEDED(result)) {
        result = engine_->QueryInterface(mfe::kIidEngineEx, engineEx.OutVoid());
    }
    if (FAILED(result)) {
        Fail(fileName, "cannot create the media engine: " + HResultText(result));
    }
    // The name tells the engine the file's type by its extension.
    const BSTR name = mf.AllocString(WideText(fileName).c_str());
    result =
        name != nullptr ? engineEx->SetSourceFromByteStream(stream.Get(), name) : E_OUTOFMEMORY;
    if (name != nullptr) {
        mf.FreeString(name);
    }
    std::string why = FAILED(result) ? HResultText(result) : std::string();
    if (why.empty()) {
        why = events_->Await(Mask(mfe::kEventLoadedMetadata) | Mask(mfe::kEventCanPlay),
                             kEngineAnswerTime);
    }
    if (why.empty() && !engine_->HasAudio()) {
        why = "the file holds no sound";
    }
    if (!why.empty()) {
        Fail(fileName, why);
    }
}

void TMediaEnginePlayer::TEngineThread::Play(const std::string& fileName) {
    events_->Forget();
    const HRESULT result = engine_->Play();
    std::string why = FAILED(result) ? HResultText(result) : std::string();
    if (why.empty()) {
        why = events_->Await(Mask(mfe::kEventPlaying) | Mask(mfe::kEventEnded), kEngineAnswerTime);
    }
    if (!why.empty()) {
        Fail(fileName, why);
    }
}

void TMediaEnginePlayer::TEngineThread::Stop(const std::string& fileName) {
    if (const std::string why = Pause(); !why.empty()) {
        Fail(fileName, why);
    }
}

std::string TMediaEnginePlayer::TEngineThread::Pause() {
    if (engine_->IsPaused()) {
        return {};
    }
    events_->Forget();
    const HRESULT result = engine_->Pause();
    return FAILED(result) ? HResultText(result)
                          : events_->Await(Mask(mfe::kEventPause), kEngineAnswerTime);
}

TMediaEnginePlayer::TMediaEnginePlayer() = default;

TMediaEnginePlayer::~TMediaEnginePlayer() {
    if (thread_) {
        // Normally over in milliseconds; a thread stuck in the system is left to itself.
        thread_->End(kCloseTime);
    }
}

bool TMediaEnginePlayer::Run(const std::function<void(TEngineThread&)>& task,
                             std::chrono::milliseconds time) {
    // The thread holds itself for as long as it runs.
    TEngineThread* const thread = thread_.get();
    if (thread->Run([thread, task] { task(*thread); }, time)) {
        return true;
    }
    // Stuck in the system: given up, with the file it had open. The next file gets a new one.
    thread->End(std::chrono::milliseconds(0));
    thread_.reset();
    open_ = false;
    return false;
}

void TMediaEnginePlayer::Close() {
    if (open_) {
        open_ = false;
        Run([](TEngineThread& t) { t.CloseEngine(); }, kCloseTime);
    }
}

void TMediaEnginePlayer::Open() {
    Close();
    if (!thread_) {
        thread_ = TEngineThread::Start();
    }
    const std::string fileName = fileName_;
    if (!Run([fileName](TEngineThread& t) { t.Open(fileName); }, kCommandTime)) {
        Fail(fileName, "the media engine does not answer");
    }
    open_ = true;
    openName_ = fileName;
}

void TMediaEnginePlayer::PlayOpen() {
    const std::string fileName = openName_;
    if (!Run([fileName](TEngineThread& t) { t.Play(fileName); }, kCommandTime)) {
        Fail(fileName, "the media engine does not answer");
    }
}

void TMediaEnginePlayer::StopOpen() {
    const std::string fileName = openName_;
    if (!Run([fileName](TEngineThread& t) { t.Stop(fileName); }, kCommandTime)) {
        Fail(fileName, "the media engine does not answer");
    }
}

} // namespace sonavire::win32
