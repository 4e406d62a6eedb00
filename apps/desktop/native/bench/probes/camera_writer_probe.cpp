// Writes a live picture into the installed loopback camera through the program's own output
// until it is killed, for scripts/camera_loopback_check.sh to read what a calling program sees
// after the writer died. With "--idle-card PATH" it first saves the idle card as the device
// takes it (YUYV 1280 x 720) for the check to compare with.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "engine/vcam/frame.hpp"
#include "engine/vcam/sink.hpp"
#include "idle_card.hpp"
#include "platform/env.hpp"
#include "shell/camera_install.hpp"

int main(int argc, char** argv) {
  using namespace tolvera;
  if (argc == 3 && std::string(argv[1]) == "--idle-card") {
    std::vector<uint8_t> bgra;
    qcam::RenderIdleCard(bgra, 1280, 720, {});
    std::vector<uint8_t> yuyv(1280 * 720 * 2);
    bgra_to_yuyv_into(VcamFrame{bgra, 1280, 720}, 2560, yuyv);
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(yuyv.data()),
               static_cast<std::streamsize>(yuyv.size()));
  }
  auto clock = platform::make_system_clock();
  LinuxCameraSystem system(linux_camera_machine(platform::process_environment()), clock);
  auto record = system.install_record();
  if (!record) {
    std::fprintf(stderr, "no installed camera\n");
    return 1;
  }
  auto output = system.open_system_output(*record);
  if (!output) {
    std::fprintf(stderr, "%s\n", output.error().c_str());
    return 1;
  }
  // Bright red, far from the idle card's dark grey and green.
  VcamFrame live = vcam_frame_blank(1280, 720);
  for (size_t i = 0; i < live.bytes.size(); i += 4) {
    live.bytes[i + 2] = 255;
    live.bytes[i + 3] = 255;
  }
  std::fprintf(stderr, "writing\n");
  while (true) {
    if (auto pushed = (*output)->push(live, true); !pushed) {
      std::fprintf(stderr, "%s\n", pushed.error().c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}
