// corvanet-desktop: the per-user window and tray of the agent's web UI.
#include "desktop/window_gtk.h"

int main(int argc, char** argv) { return cv::desktop::RunDesktop(argc, argv); }
