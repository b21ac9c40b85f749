#include "faultkeep/upload/winhttp_post.h"

#include "platform/windows_api.h"

#include <winhttp.h>

#include <algorithm>
#include <string>

namespace faultkeep::upload {
namespace {

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    ~InternetHandle() {
        if (handle_ != nullptr) {
            ::WinHttpCloseHandle(handle_);
        }
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }

private:
    HINTERNET handle_;
};

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) {
        return L"";
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

HttpAnswer Unanswered(const char* stage) {
    return HttpAnswer{false, 0, "",
                      std::string(stage) + ": error " + std::to_string(::GetLastError())};
}

// Before Windows 8.1 WinHTTP knows no automatic proxy of its own: the user's proxy, as Internet
// Explorer's settings (and so the system's) give it, is applied to the request by hand. Without
// settings, or when they cannot be read, the request goes direct.
void UseUsersProxy(HINTERNET session, HINTERNET request, const std::wstring& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        return;
    }
    WINHTTP_PROXY_INFO proxy{};
    bool found = false;
    if (config.fAutoDetect || config.lpszAutoConfigUrl != nullptr) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = config.lpszAutoConfigUrl != nullptr ? WINHTTP_AUTOPROXY_CONFIG_URL
                                                              : WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
        options.fAutoLogonIfChallenged = TRUE;
        found = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &proxy) != FALSE;
    }
    if (found) {
        ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &proxy, sizeof proxy);
        ::GlobalFree(proxy.lpszProxy);
        ::GlobalFree(proxy.lpszProxyBypass);
    } else if (config.lpszProxy != nullptr) {
        proxy.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        proxy.lpszProxy = config.lpszProxy;
        proxy.lpszProxyBypass = config.lpszProxyBypass;
        ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &proxy, sizeof proxy);
    }
    ::GlobalFree(config.lpszAutoConfigUrl);
    ::GlobalFree(config.lpszProxy);
    ::GlobalFree(config.lpszProxyBypass);
}

// The whole upload's bound, whatever each stage's time-out does (a WinHTTP that waits for an
// answer longer than it was told, say): past kUploadLimitMs a second thread closes the request,
// which ends the call in progress with an error. The request is closed by this object alone.
// Without a thread (none could be made) the stages' own time-outs are the only bound.
class UploadDeadline {
public:
    explicit UploadDeadline(HINTERNET request)
        : request_(request), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = done_ != nullptr ? ::CreateThread(nullptr, 0, &Watch, this, 0, nullptr) : nullptr;
    }
    ~UploadDeadline() {
        if (thread_ != nullptr) {
            ::SetEvent(done_);
            ::WaitForSingleObject(thread_, INFINITE);  // it waits for `done_` only
            ::CloseHandle(thread_);
        }
        if (done_ != nullptr) {
            ::CloseHandle(done_);
        }
        if (!expired_) {
            ::WinHttpCloseHandle(request_);
        }
    }
    UploadDeadline(const UploadDeadline&) = delete;
    UploadDeadline& operator=(const UploadDeadline&) = delete;

private:
    static DWORD WINAPI Watch(void* parameter) {
        auto* self = static_cast<UploadDeadline*>(parameter);
        if (::WaitForSingleObject(self->done_, kUploadLimitMs) == WAIT_TIMEOUT) {
            self->expired_ = true;
            ::WinHttpCloseHandle(self->request_);
        }
        return 0;
    }

    HINTERNET request_;
    HANDLE done_;
    HANDLE thread_ = nullptr;
    volatile bool expired_ = false;  // written by the watch before the owner reads it, after the join
};

}  // namespace

HttpAnswer PostWithWinHttp(const UploadUrl& url, const Multipart& body) {
    const wchar_t* const agent = L"faultkeep/1.0";
    // Windows 8.1 and later find the system's proxy themselves and enable TLS 1.2 by default
    // (and later versions 1.3, which naming protocols here would turn off).
    InternetHandle modern(::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    InternetHandle older(modern.get() != nullptr
                             ? nullptr
                             : ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    const HINTERNET session = modern.get() != nullptr ? modern.get() : older.get();
    if (session == nullptr) {
        return Unanswered("WinHttpOpen");
    }
    if (modern.get() == nullptr) {
        // Windows 7's WinHTTP speaks TLS 1.1 and 1.2 only when asked; XP's and Vista's know
        // neither and refuse the option, and then at least SSL 3 is left out.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1;
            ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                               sizeof protocols);
        }
    }
    if (!::WinHttpSetTimeouts(session, kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                              kReceiveTimeoutMs)) {
        return Unanswered("WinHttpSetTimeouts");
    }
    const std::wstring host = Widen(url.host);
    const InternetHandle connection(::WinHttpConnect(session, host.c_str(), url.port, 0));
    if (connection.get() == nullptr) {
        return Unanswered("WinHttpConnect");
    }
    const std::wstring path = Widen(url.path);
    const HINTERNET opened =
        ::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0);
    if (opened == nullptr) {
        return Unanswered("WinHttpOpenRequest");
    }
    const UploadDeadline deadline(opened);
    const HINTERNET request = opened;
    // Each stage's bound on the request itself as well, and the wait for the answer's headers
    // by its own option, which some WinHTTPs keep apart from the receive time-out (XP's has no
    // such option and refuses it: its receive time-out covers the wait).
    ::WinHttpSetTimeouts(request, kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                         kReceiveTimeoutMs);
    DWORD answerWait = kReceiveTimeoutMs;
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answerWait,
                       sizeof answerWait);

    if (modern.get() == nullptr) {
        const std::wstring bracketed =
            url.host.find(':') != std::string::npos ? L"[" + host + L"]" : host;
        UseUsersProxy(session, request,
                      (url.secure ? L"https://" : L"http://") + bracketed + L":" +
                          std::to_wstring(url.port) + path);
    }
    // A redirect would carry the dump somewhere the settings do not name.
    DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof redirects);
    const std::wstring headers = L"Content-Type: " + Widen(body.contentType) + L"\r\n";
    const auto size = static_cast<DWORD>(body.body.size());
    if (!::WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1),
                              const_cast<std::uint8_t*>(body.body.data()), size, size, 0)) {
        return Unanswered("WinHttpSendRequest");
    }
    if (!::WinHttpReceiveResponse(request, nullptr)) {
        return Unanswered("WinHttpReceiveResponse");
    }
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                               WINHTTP_NO_HEADER_INDEX)) {
        return Unanswered("WinHttpQueryHeaders");
    }
    HttpAnswer answer{true, status, "", ""};
    char chunk[512];
    while (answer.body.size() < kMaxAnswerBytes) {
        DWORD read = 0;
        if (!::WinHttpReadData(request, chunk, sizeof chunk, &read) || read == 0) {
            break;  // the status is what decides; a body cut short only shortens the id
        }
        answer.body.append(chunk, read);
    }
    answer.body.resize(std::min<std::size_t>(answer.body.size(), kMaxAnswerBytes));
    return answer;
}

}  // namespace faultkeep::upload
