// Whether the desktop offers a system tray: an X11 tray manager owns the
// screen's tray selection. Kept apart because Xlib's macros clash with ours.
#include <gdk/gdkx.h>

#include <string>

namespace velquin::framework::internal {

bool desktop_has_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, sel.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

}  // namespace velquin::framework::internal
