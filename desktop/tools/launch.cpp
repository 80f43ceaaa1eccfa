// velmo-desktop-launch: the shell's server launcher on its own. It carries
// none of the window libraries, so a server start costs one small exec
// before the server's; velmo-desktop keeps the same role for a shell
// installed without it.
//
//   velmo-desktop-launch --launch-server <shell pid> <program> <args>...
#include "desktop/sidecar.hpp"

int main(int argc, char** argv) {
  if (!velmo::desktop::IsLauncherCall(argc, argv)) return 2;
  velmo::desktop::RunLauncher(argc, argv);
}
