// The window toolkit's side of the desktop program: a GtkApplication with a fixed id (one
// instance per session bus; a second launch shows the first one's window), one window with a
// WebKit view whose every request goes to the asset handler through the "corvanet" URI scheme,
// the page methods through a script message handler, and the tray. GTK runs only on the main
// thread; everything that waits runs on tasks and comes back with g_main_context_invoke.
#pragma once

namespace cv::desktop {

int RunDesktop(int argc, char** argv);

}  // namespace cv::desktop
