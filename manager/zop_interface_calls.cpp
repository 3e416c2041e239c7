#include "manager/zop_interface_calls.h"

#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>

#include <atomic>
#include <optional>

#include "manager/managed_runtime.h"


namespace zop::managed {

namespace {

// Registrations are rare and a call may still be using the previous table, so
// replaced tables are kept rather than freed.
std::atomic<const ZopInterfaceCalls*> g_calls{new ZopInterfaceCalls};

const ZopInterfaceCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

// A managed text as a native UTF-16 copy for the length of one call.
class Text {
public:
    explicit Text(MonoString* s) noexcept {
        try {
            if (s != nullptr) m_text = ToU16(s);
        } catch (...) {  // out of memory: the host gets no text rather than an exception in managed code
        }
    }
    const char16_t* get() const { return m_text ? m_text->c_str() : nullptr; }

private:
    std::optional<std::u16string> m_text;
};

// Calls one table entry; exceptions stop here. The runtime calls these
// registered functions with the thread in its GC-safe mode, so the collector
// runs freely while the host blocks (a captcha waits for the user).
template <typename Fn, typename... Args>
auto CallHost(Fn fn, Args... args) noexcept -> decltype(fn(args...)) {
    using Result = decltype(fn(args...));
    try {
        return fn(args...);
    } catch (...) {
        if constexpr (!std::is_void_v<Result>) return Result{};
    }
}

// The registered calls. Managed frames are below them: nothing may unwind out.
void RequestNewURL(MonoString* url) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().RequestNewURL) CallHost(fn, Text(url).get());
}
void RequestNewUrlXml(MonoString* xml) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().RequestNewUrlXml) CallHost(fn, Text(xml).get());
}
void UpdateDownloadInfo(uint32_t id, MonoString* xml) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().UpdateDownloadInfo) CallHost(fn, id, Text(xml).get());
}
void UpdateAccountInfo(MonoString* zopsterId, MonoString* xml) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().UpdateAccountInfo) CallHost(fn, Text(zopsterId).get(), Text(xml).get());
}
void HandleUrlListXml(MonoString* xml) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().HandleUrlListXml) CallHost(fn, Text(xml).get());
}
void SendFileInformation(MonoString* xml) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().SendFileInformation) CallHost(fn, Text(xml).get());
}
void ReportToServer(MonoString* xml) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().ReportToServer) CallHost(fn, Text(xml).get());
}
void SendBrowserSnapshot(MonoString* xml) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().SendBrowserSnapshot) CallHost(fn, Text(xml).get());
}
void DownloadBlocked(uint32_t id, MonoString* reason, int32_t retry) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().DownloadBlocked) CallHost(fn, id, Text(reason).get(), retry);
}
void DownloadError(uint32_t id, uint32_t error, MonoString* reason, int32_t retry) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().DownloadError) CallHost(fn, id, error, Text(reason).get(), retry);
}
void PremiumRequired(uint32_t id, MonoString* description, int32_t type, int32_t retry) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().PremiumRequired) CallHost(fn, id, Text(description).get(), type, retry);
}
void UpdateDownloadStatus(uint32_t id, MonoString* status) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().UpdateDownloadStatus) CallHost(fn, id, Text(status).get());
}
void UpdateDownloadWaitTime(uint32_t id, int32_t wait) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().UpdateDownloadWaitTime) CallHost(fn, id, wait);
}

// A text handed back to managed code is stored into the caller's variable
// while the thread is in its unsafe mode: a fresh string returned from a
// GC-safe call could be moved by a collection before the caller sees it.
void SetOut(MonoString** slot, std::u16string_view text) noexcept {
    GcUnsafeScope unsafe;
    mono_gc_wbarrier_generic_store(slot, reinterpret_cast<MonoObject*>(NewString(text)));
}

int32_t HandleCaptcha(uint32_t id, MonoString* image, int32_t reload, MonoString** code) noexcept {
    ManagedCallFrame frame;
    char16_t answer[kCaptchaBufferSize] = {};
    int32_t result = kCaptchaUnavailable;
    if (auto fn = Calls().HandleCaptcha) result = CallHost(fn, id, Text(image).get(), answer, kCaptchaBufferSize, reload);
    answer[kCaptchaBufferSize - 1] = u'\0';  // a host that filled the whole buffer still ends here
    SetOut(code, std::u16string_view(answer));
    return result;
}

int32_t IsDownloadActive(uint32_t id) noexcept {
    ManagedCallFrame frame;
    auto fn = Calls().IsDownloadActive;
    return fn ? CallHost(fn, id) : 0;
}

void GetTempFilePath(MonoString* prefix, MonoString** path) noexcept {
    ManagedCallFrame frame;
    std::u16string answer;
    if (auto fn = Calls().GetTempFilePath) answer = CallHost(fn, Text(prefix).get());
    SetOut(path, answer);
}

void TraceLogCall(MonoString* line) noexcept {
    ManagedCallFrame frame;
    if (auto fn = Calls().TraceLog) CallHost(fn, Text(line).get());
}

void Add(const char* name, const void* fn) {
    mono_add_internal_call((std::string("VOzereZuvadera.NativeCalls::") + name).c_str(), fn);
}

}  // namespace

void RegisterZopInterfaceCalls(const ZopInterfaceCalls& calls) noexcept {
    try {
        g_calls.store(new ZopInterfaceCalls(calls), std::memory_order_release);
    } catch (...) {
    }
}

void TraceLog(std::u16string_view line) noexcept {
    try {
        if (auto fn = Calls().TraceLog) CallHost(fn, std::u16string(line).c_str());
    } catch (...) {
    }
}

void RegisterCallbackCalls() {
    Add("RequestNewURL", reinterpret_cast<const void*>(&RequestNewURL));
    Add("RequestNewUrlXml", reinterpret_cast<const void*>(&RequestNewUrlXml));
    Add("UpdateDownloadInfo", reinterpret_cast<const void*>(&UpdateDownloadInfo));
    Add("UpdateAccountInfo", reinterpret_cast<const void*>(&UpdateAccountInfo));
    Add("HandleUrlListXml", reinterpret_cast<const void*>(&HandleUrlListXml));
    Add("SendFileInformation", reinterpret_cast<const void*>(&SendFileInformation));
    Add("ReportToServer", reinterpret_cast<const void*>(&ReportToServer));
    Add("SendBrowserSnapshot", reinterpret_cast<const void*>(&SendBrowserSnapshot));
    Add("DownloadBlocked", reinterpret_cast<const void*>(&DownloadBlocked));
    Add("DownloadError", reinterpret_cast<const void*>(&DownloadError));
    Add("PremiumRequired", reinterpret_cast<const void*>(&PremiumRequired));
    Add("UpdateDownloadStatus", reinterpret_cast<const void*>(&UpdateDownloadStatus));
    Add("UpdateDownloadWaitTime", reinterpret_cast<const void*>(&UpdateDownloadWaitTime));
    Add("HandleCaptcha", reinterpret_cast<const void*>(&HandleCaptcha));
    Add("IsDownloadActive", reinterpret_cast<const void*>(&IsDownloadActive));
    Add("GetTempFilePath", reinterpret_cast<const void*>(&GetTempFilePath));
    Add("TraceLog", reinterpret_cast<const void*>(&TraceLogCall));
}

}  // namespace zop::managed
