/*
 * Shows a progress window that runs on its own thread, and an error box that blocks its caller.
 * The launcher's thread changes the progress window through messages, which windowProc carries out
 * on the thread that made the controls. Opening waits for that thread to report a window or a
 * failure; closing asks it to destroy the window, which ends its message loop, and then joins it.
 * Requests from outside to close the window are noted as a stop and leave it open.
 */
#include "launcher/platform/window.h"

// The system's own headers need windows.h first.
#include "launcher/platform/win.h"

#include <commctrl.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

namespace quillhaven {

namespace {

// Messages the launcher's thread sends the window's thread. Sent, not
// posted: each returns once the window has taken it.
constexpr UINT kSetText = WM_APP + 1;   // lParam: the text, const wchar_t*
constexpr UINT kSetValue = WM_APP + 2;  // wParam: the percentage
// Unlike the other two this one is posted: close() waits for the thread to end, not for the
// message.
constexpr UINT kEnd = WM_APP + 3;
constexpr wchar_t kClassName[] = L"QuillhavenProgress";
constexpr int kTerminate = 15;  // as SIGTERM
// Sizes at 96 dots per inch.
constexpr int kClientWidth = 420;
constexpr int kMargin = 16;
constexpr int kBarHeight = 18;

// The game's icon, resource 1 of the executable, at the given size.
HICON gameIcon(int size) {
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// Only looks the resource up, so there is no icon handle to release.
bool haveGameIcon() { return FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr; }

// One line: the text control shows no line breaks.
std::wstring oneLine(std::string_view text) {
    std::wstring line = wide(text);
    // Each character is replaced on its own, so a "\r\n" becomes two spaces.
    std::replace_if(line.begin(), line.end(), [](wchar_t c) { return c == L'\n' || c == L'\r'; }, L' ');
    return line;
}

// Lives on the stack of Win32Progress::run, with the window holding a bare pointer to it, so it
// must outlast the window.
struct Controls {
    HWND text = nullptr;
    HWND bar = nullptr;
    HFONT font = nullptr;
    bool moving = true;  // the bar's marquee, until the first value
};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for the messages that arrive while CreateWindowExW is still running; the cases that use
    // it handle only our own messages, sent once the window has been handed over.
    auto* controls = reinterpret_cast<Controls*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case kSetText:
        SetWindowTextW(controls->text, reinterpret_cast<const wchar_t*>(lParam));
        return 0;
    case kSetValue:
        // The first value turns the marquee into an ordinary bar: the animation stops and the
        // style bit goes before the position is set, since a marquee bar shows no position.
        if (controls->moving) {
            SendMessageW(controls->bar, PBM_SETMARQUEE, FALSE, 0);
            SetWindowLongPtrW(controls->bar, GWL_STYLE, GetWindowLongPtrW(controls->bar, GWL_STYLE) & ~PBS_MARQUEE);
            controls->moving = false;
        }
        SendMessageW(controls->bar, PBM_SETPOS, wParam, 0);
        return 0;
    case kEnd:
        // Only the thread that made a window can destroy it, hence the message. This leads to
        // WM_DESTROY, whose quit message ends the loop in run.
        DestroyWindow(window);
        return 0;
    // The player has no way to cancel; a program asking the window to
    // close (a task manager, taskkill) asks the launcher to stop, and the
    // launcher closes it once it has cleaned up.
    case WM_CLOSE:
        // Returning without DefWindowProcW keeps the window open, as the default handling would
        // destroy it.
        noteStopEvent(kTerminate);
        return 0;
    case WM_QUERYENDSESSION:
        noteStopEvent(kTerminate);
        return TRUE;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool registerClass() {
    // Runs once per process, and its outcome is kept: later windows reuse the class, and a failed
    // registration is not tried again.
    static const bool registered = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        // No close button: there is no Cancel.
        c.style = CS_NOCLOSE;
        c.lpfnWndProc = windowProc;
        c.hInstance = GetModuleHandleW(nullptr);
        c.hIcon = gameIcon(GetSystemMetrics(SM_CXICON));
        c.hIconSm = gameIcon(GetSystemMetrics(SM_CXSMICON));
        c.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        // A system colour given in place of a brush has to be its index plus one.
        c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        c.lpszClassName = kClassName;
        return RegisterClassExW(&c) != 0;
    }();
    return registered;
}

// The window and its controls, laid out for the screen's scale, in the
// middle of the work area.
HWND createWindow(const std::wstring& title, Controls& controls) {
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    // At 144 dots per inch the margin of 16 becomes 24 and the width of 420 becomes 630.
    auto scaled = [dpi](int size) { return MulDiv(size, dpi, 96); };

    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        controls.font = CreateFontIndirectW(&metrics.lfMessageFont);
    // lfHeight is negative when it gives the character height, hence the abs: -12 at 96 dots per
    // inch makes a line of 12 + 6 = 18.
    const int textHeight = controls.font ? std::abs(metrics.lfMessageFont.lfHeight) + scaled(6) : scaled(20);

    const int margin = scaled(kMargin);
    RECT client{0, 0, scaled(kClientWidth), margin + textHeight + scaled(10) + scaled(kBarHeight) + margin};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // Grows the rectangle outwards from the client area to include the frame, so left and top can
    // turn negative and the size must be taken as differences.
    AdjustWindowRectEx(&client, style, FALSE, WS_EX_APPWINDOW);
    const int width = client.right - client.left, height = client.bottom - client.top;
    // The whole screen serves as the fallback if the work area can't be read.
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);

    HINSTANCE instance = GetModuleHandleW(nullptr);
    HWND window = CreateWindowExW(WS_EX_APPWINDOW, kClassName, title.c_str(), style,
                                  work.left + (work.right - work.left - width) / 2,
                                  work.top + (work.bottom - work.top - height) / 2, width, height, nullptr, nullptr,
                                  instance, nullptr);
    if (!window) return nullptr;
    // Must be stored before the handle reaches the launcher's thread, whose messages make
    // windowProc follow this pointer.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&controls));
    const int inner = scaled(kClientWidth) - 2 * margin;
    controls.text = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX |
                                    SS_ENDELLIPSIS, margin, margin, inner, textHeight, window, nullptr, instance,
                                    nullptr);
    controls.bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_SMOOTH | PBS_MARQUEE, margin,
                                   margin + textHeight + scaled(10), inner, scaled(kBarHeight), window, nullptr,
                                   instance, nullptr);
    if (!controls.text || !controls.bar) {
        // Takes along whichever control was made; the font is left for run to delete.
        DestroyWindow(window);
        return nullptr;
    }
    if (controls.font) SendMessageW(controls.text, WM_SETFONT, reinterpret_cast<WPARAM>(controls.font), FALSE);
    SendMessageW(controls.bar, PBM_SETRANGE32, 0, 100);
    SendMessageW(controls.bar, PBM_SETMARQUEE, TRUE, 30);
    // Shown only now that the controls are complete, and painted at once instead of waiting for
    // the message loop.
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    UpdateWindow(window);
    return window;
}

class Win32Progress : public NativeProgress {
public:
    // Destroying a std::thread that is still joinable would end the program, so the thread is
    // joined here if close() wasn't called.
    ~Win32Progress() override { close(); }

    // Starts the window's thread and waits until the window is there, or
    // could not be made.
    bool start(std::wstring title) {
        std::promise<HWND> made;
        std::future<HWND> window = made.get_future();
        thread_ = std::thread([this, title = std::move(title), &made] { run(title, made); });
        // Blocks until run has set the value, which also keeps the promise, captured by reference,
        // alive until then.
        window_ = window.get();
        // Without a window the thread just finishes; joining it here leaves nothing for close() to
        // do.
        if (!window_) thread_.join();
        return window_ != nullptr;
    }

    void setText(std::string_view text) override {
        // The window's thread reads this buffer directly; it stays valid because SendMessageW
        // returns only after the message is handled.
        const std::wstring line = oneLine(text);
        // A window that has gone takes nothing and returns at once.
        if (window_) SendMessageW(window_, kSetText, 0, reinterpret_cast<LPARAM>(line.c_str()));
    }

    void setValue(int percent) override {
        // Clamped before the cast, as a negative number would become a huge unsigned one: -5 gives
        // 0 and 150 gives 100.
        if (window_) SendMessageW(window_, kSetValue, WPARAM(std::clamp(percent, 0, 100)), 0);
    }

    void close() override {
        // Makes a second close, or the destructor's after an explicit one, do nothing.
        if (!thread_.joinable()) return;
        PostMessageW(window_, kEnd, 0, 0);
        thread_.join();
        window_ = nullptr;
    }

private:
    void run(const std::wstring& title, std::promise<HWND>& made) {
        Controls controls;
        // A window's messages go to the thread that created it, so creation and the loop below
        // must share this thread.
        HWND window = registerClass() ? createWindow(title, controls) : nullptr;
        made.set_value(window);
        if (window) {
            MSG message;
            // 0 means the quit message and -1 an error; both end the loop.
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        // Deleted last, once the text control that used it has gone, and also when creating the
        // window failed.
        if (controls.font) DeleteObject(controls.font);
    }

    std::thread thread_;
    HWND window_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<NativeProgress>> NativeProgress::open(std::string_view title) {
    // Registers the progress bar's class, without which createWindow could not make the bar.
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&classes);
    auto progress = std::make_unique<Win32Progress>();
    if (!progress->start(wide(title))) return fail("no progress window could be shown");
    return std::unique_ptr<NativeProgress>(std::move(progress));
}

Result<> showNativeError(std::string_view title, std::string_view text) {
    // The box gets bare pointers into these strings, so they must live until it returns.
    const std::wstring caption = wide(title), body = wide(text);
    MSGBOXPARAMSW box{};
    box.cbSize = sizeof box;
    box.hInstance = GetModuleHandleW(nullptr);
    box.lpszText = body.c_str();
    box.lpszCaption = caption.c_str();
    box.dwStyle = MB_OK | MB_SETFOREGROUND | (haveGameIcon() ? MB_USERICON : MB_ICONERROR);
    box.lpszIcon = MAKEINTRESOURCEW(1);
    switch (MessageBoxIndirectW(&box)) {
    case IDOK: return {};
    case 0: return fail("no error box could be shown");
    default: return fail("the error box was not confirmed");
    }
}

}  // namespace quillhaven
