// The window calls: geometry, visibility, painting, destruction, titles and
// the default handling of messages, over the window table.
#include "platform/win/window.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win/window_table.h"

using namespace winlayer;

namespace {

bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  // The cast to unsigned char is needed because tolower is undefined for negative char values. The
  // comparison goes byte by byte.
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The window's surface with its visible children of the same thread
// composed into it. On the window's thread.
Surface Render(HWND h) {
  Surface out;
  // Children are listed under the lock and drawn after it is released, because the recursive
  // Render takes the same non-recursive mutex.
  std::vector<std::pair<HWND, POINT>> children;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(h);
    if (!w) return out;
    out = Surface(w->surface->Width(), w->surface->Height());
    out.CopyFrom(*w->surface, 0, 0);
    for (HWND c : w->children) {
      Window* cw = FindLocked(c);
      if (cw && cw->visible && cw->thread == w->thread) children.push_back({c, POINT{cw->rect.left, cw->rect.top}});
    }
  }
  // Each child lands at its rect's top left corner within the parent, and later children cover
  // earlier ones.
  for (auto& [c, at] : children) out.CopyFrom(Render(c), at.x, at.y);
  return out;
}

}  // namespace

BOOL IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  // Another thread may destroy the window as soon as the lock is released, so the answer is sure
  // to hold only on the window's own thread.
  return FindLocked(hwnd) ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w ? w->parent : nullptr;
}

DWORD GetWindowThreadId(HWND hwnd) { return OwnerOf(hwnd); }

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w || !rect) return FALSE;
  *rect = RECT{0, 0, Width(w), Height(w)};
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w || !rect) return FALSE;
  *rect = w->rect;
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  return static_cast<BOOL>(OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
    // Negative sizes become 0, so the stored rectangle never has its right edge left of its left
    // edge.
    int width = std::max(cx, 0);
    int height = std::max(cy, 0);
    bool resized;
    {
      std::lock_guard<std::mutex> lock(Lock());
      Window* w = FindLocked(hwnd);
      if (!w) return FALSE;
      resized = Width(w) != width || Height(w) != height;
      w->rect = RECT{x, y, x + width, y + height};
      if (resized) {
        w->surface->Resize(width, height);
        // The old dirty rectangle may reach outside a smaller surface or miss the new part of a
        // larger one, so a pending repaint grows to the whole window.
        if (w->invalid) w->dirty = RECT{0, 0, width, height};
      }
    }
    // Sent after the lock is released, since the handler may call window functions that take it. A
    // move without a change of size sends nothing.
    if (resized)
      CallWindowDirect(hwnd, WM_SIZE, SIZE_RESTORED, MAKELONG(static_cast<WORD>(width), static_cast<WORD>(height)));
    if (repaint) ::InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
  }));
}

BOOL ShowWindow(HWND hwnd, int cmdShow) {
  return static_cast<BOOL>(OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
    bool was;
    bool now = cmdShow != SW_HIDE;
    {
      std::lock_guard<std::mutex> lock(Lock());
      Window* w = FindLocked(hwnd);
      if (!w) return FALSE;
      // The return value is the earlier visibility, not success: showing a hidden window returns
      // FALSE.
      was = w->visible;
      w->visible = now;
    }
    if (now && !was) ::InvalidateRect(hwnd, nullptr, TRUE);
    return was ? TRUE : FALSE;
  }));
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w && VisibleLocked(w) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
  return static_cast<BOOL>(OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
    bool need;
    {
      std::lock_guard<std::mutex> lock(Lock());
      Window* w = FindLocked(hwnd);
      if (!w) return FALSE;
      need = w->invalid && VisibleLocked(w);
    }
    // Paints now instead of waiting for the queue to produce a WM_PAINT, and without the lock
    // because the painting code takes it.
    if (need) PaintNow(hwnd);
    return TRUE;
  }));
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  // The area is clipped to the client rectangle: for a 100 by 50 window, (80, 40, 120, 60) becomes
  // (80, 40, 100, 50).
  RECT r{0, 0, Width(w), Height(w)};
  if (rect) {
    r.left = std::max(r.left, rect->left);
    r.top = std::max(r.top, rect->top);
    r.right = std::min(r.right, rect->right);
    r.bottom = std::min(r.bottom, rect->bottom);
  }
  if (r.left >= r.right || r.top >= r.bottom) return TRUE;  // nothing to repaint
  // One bounding box is kept, not a list: (0, 0, 10, 10) and (50, 50, 60, 60) give (0, 0, 60, 60).
  if (w->invalid) {
    w->dirty.left = std::min(w->dirty.left, r.left);
    w->dirty.top = std::min(w->dirty.top, r.top);
    w->dirty.right = std::max(w->dirty.right, r.right);
    w->dirty.bottom = std::max(w->dirty.bottom, r.bottom);
  } else {
    w->dirty = r;
  }
  w->invalid = true;
  // Once asked for, erasing stays pending until BeginPaint or ValidateRect clears it, even if
  // later calls pass FALSE.
  w->erase = w->erase || erase;
  WakeOwnerLocked(w);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  // The rectangle argument is ignored; the whole window becomes valid.
  w->invalid = w->erase = false;
  return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return nullptr;
  bool erase;
  RECT dirty;
  Surface* surface;
  DWORD self = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(hwnd);
    // Only the owning thread may paint, because the surface is used below without the lock.
    if (!w || w->thread != self) return nullptr;
    erase = w->erase;
    // A window with nothing invalid is painted in full.
    dirty = w->invalid ? w->dirty : RECT{0, 0, Width(w), Height(w)};
    // Cleared before any drawing, so an InvalidateRect made during the painting survives and leads
    // to another WM_PAINT.
    w->invalid = w->erase = false;
    ++w->beginPaints;
    surface = w->surface.get();
  }
  HDC dc = CreateSurfaceDC(surface);
  // The clip is set before the erase message, so the background too is redrawn only within the
  // dirty area.
  IntersectClipRect(dc, dirty.left, dirty.top, dirty.right, dirty.bottom);
  ps->hdc = dc;
  ps->rcPaint = dirty;
  ps->fErase = FALSE;
  // fErase is TRUE only when an erase was due and the handler returned 0, which leaves the
  // background to the painter.
  if (erase) ps->fErase = CallWindowDirect(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
  return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) DeleteDC(ps->hdc);
  return TRUE;
}

HDC GetDC(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  // The context draws straight on the window's surface; hand it back with ReleaseDC, which deletes
  // it.
  return w ? CreateSurfaceDC(w->surface.get()) : nullptr;
}

int ReleaseDC(HWND, HDC hdc) { return hdc && DeleteDC(hdc) ? 1 : 0; }

BOOL DestroyWindow(HWND hwnd) {
  DWORD owner = OwnerOf(hwnd);
  if (!owner) return FALSE;
  if (owner != GetCurrentThreadId()) {
    bool ok = false;
    // The owning thread runs this same function. If that thread ends first, ok stays false and the
    // result is FALSE.
    LRESULT r = CallOnThread(
        owner, [hwnd]() -> LRESULT { return ::DestroyWindow(hwnd); }, &ok);
    return ok ? static_cast<BOOL>(r) : FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(hwnd);
    // The flag stops recursion: a WM_DESTROY handler that calls DestroyWindow on the same window
    // gets FALSE.
    if (!w || w->destroying) return FALSE;
    w->destroying = true;
    w->visible = false;
    w->invalid = w->erase = false;
    // Timers go first, so no WM_TIMER can be produced for a window that is being torn down.
    if (auto q = FindQueueLocked(owner))
      std::erase_if(q->timers, [hwnd](const auto& t) { return t.first.first == hwnd; });
  }
  // The record still exists here, so the handler can read the title, size and children. A parent
  // gets the message before its children do.
  CallWindowDirect(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> lock(Lock());
    // Copied after WM_DESTROY, so changes made by the handler count, and the loop can run without
    // the lock that each nested call takes.
    if (Window* w = FindLocked(hwnd)) children = w->children;
  }
  for (HWND c : children) ::DestroyWindow(c);
  CWnd* wnd = nullptr;
  {
    std::lock_guard<std::mutex> lock(Lock());
    if (Window* w = FindLocked(hwnd)) wnd = w->wnd;
    EraseRecordLocked(hwnd);
  }
  if (wnd) {
    // The handle is cleared before PostNcDestroy, and wnd is not used after it, so an override may
    // delete the object.
    wnd->m_hWnd = nullptr;
    wnd->PostNcDestroy();
  }
  return TRUE;
}

HWND FindWindowA(const char* className, const char* title) {
  std::lock_guard<std::mutex> lock(Lock());
  for (auto& [key, w] : WindowsLocked()) {
    // Only top-level windows are considered. A null title or class name matches any, and the first
    // hit in table order is returned.
    if (w->parent || w->destroying) continue;
    if (title && !EqualNoCase(w->title, title)) continue;
    if (className && !EqualNoCase(w->className, className)) continue;
    return w->hwnd;
  }
  return nullptr;
}

BOOL SetWindowTextA(HWND hwnd, const char* text) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  w->title = text ? text : "";
  return TRUE;
}

std::string GetWindowTextString(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w ? w->title : std::string();
}

BOOL SetWindowBackground(HWND hwnd, COLORREF color) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  // Does not repaint by itself; the colour shows at the next erase.
  w->background = color;
  return TRUE;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // This pair validates the window, and BeginPaint erases the background if that is due.
      // Without it, the queue would return WM_PAINT again and again.
      if (BeginPaint(hwnd, &ps)) EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      COLORREF bg;
      RECT client;
      {
        std::lock_guard<std::mutex> lock(Lock());
        Window* w = FindLocked(hwnd);
        if (!w) return 0;
        bg = w->background;
        client = RECT{0, 0, Width(w), Height(w)};
      }
      HDC dc = reinterpret_cast<HDC>(wParam);
      HBRUSH brush = CreateSolidBrush(bg);
      // Fills the whole client area; during BeginPaint the context's clip limits it to the dirty
      // part.
      FillRect(dc, &client, brush);
      DeleteObject(brush);
      // Nonzero tells BeginPaint that the background is done, so fErase becomes FALSE.
      return 1;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    default:
      return 0;
  }
}

bool GetWindowPixels(HWND hwnd, Surface& out) {
  // The lambda captures by value, so it takes the address; capturing out itself would fill a copy.
  auto* result = &out;
  return OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
           // Checked because Render returns an empty surface for a missing window, which would
           // otherwise pass as success.
           if (!IsWindow(hwnd)) return FALSE;
           *result = Render(hwnd);
           return TRUE;
         }) != FALSE;
}
