// The camera's install on Linux: the privilege prompt's command run by a fake pkexec that
// records its arguments, the elevated work with a fake modprobe and the configuration in a
// temporary folder, the status read from the devices' labels.
#include "shell/camera_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine/vcam/install.hpp"
#include "engine/vcam/producer.hpp"
#include "engine/vcam/sink.hpp"
#include "idle_card.hpp"
#include "platform_fake/fake_services.hpp"
#include "platform_fake/fake_video_outputs.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

constexpr const char* kExe = "/opt/tolvera/tolvera_translate";
constexpr const char* kFragment =
    "# Tolvera Camera setup 1\noptions v4l2loopback exclusive_caps=1 card_label=\"Tolvera "
    "Camera\"\n";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Lines of a record file, each call's arguments ended by a line "--".
Calls read_calls(const fs::path& path) {
  Calls calls(1);
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  calls.pop_back();
  return calls;
}

const std::vector<std::string> kDryRun = {"--quiet", "--dry-run", "v4l2loopback"};
const std::vector<std::string> kLoad = {"v4l2loopback", "exclusive_caps=1",
                                        "card_label=Tolvera Camera"};
const std::vector<std::string> kRemove = {"--remove", "v4l2loopback"};

// The driver's control device: adds put a device of the label in the list.
struct FakeControl final : platform::LoopbackControl {
  std::shared_ptr<platform::fake::FakeVideoOutputs> devices;
  std::vector<std::string> added;
  std::vector<uint32_t> removed;
  bool refuses = false;  // an older driver: no control device
  bool busy = false;

  std::expected<uint32_t, std::string> add(const std::string& label) override {
    if (refuses) return std::unexpected(std::string("/dev/v4l2loopback: No such file"));
    added.push_back(label);
    auto list = devices->list();
    list.push_back({"/dev/video11", label});
    devices->set_devices(list);
    return 11;
  }
  std::expected<void, std::string> remove(uint32_t number) override {
    removed.push_back(number);
    if (busy) return std::unexpected(std::string("remove: Device or resource busy"));
    return {};
  }
};

struct Rig {
  test::TempDir dir;
  std::shared_ptr<platform::fake::FakeEnvironment> env =
      std::make_shared<platform::fake::FakeEnvironment>();
  std::shared_ptr<platform::fake::FakeVideoOutputs> devices =
      std::make_shared<platform::fake::FakeVideoOutputs>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  CameraMachine machine;

  Rig() {
    control->devices = devices;
    machine.env = env;
    machine.devices = devices;
    machine.control = control;
    machine.sys_module_dir = dir.path() / "sys" / "module";
    machine.executable = kExe;
    machine.only_root_can_change = [](const fs::path& p) {
      return !p.string().starts_with("/home/");
    };
    machine.etc_dir = dir.path() / "etc";
    machine.modprobe = (dir.path() / "modprobe").string();
    env->set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    fake_modprobe(0, 0, 0);
  }

  fs::path record() const { return dir.path() / "calls"; }

  // Exit codes of the dry run, the load and the removal.
  void fake_modprobe(int dry, int load, int remove) {
    write_script(dir.path() / "modprobe",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record().string() +
                     "'\necho -- >> '" + record().string() + "'\ncase \"$*\" in\n" +
                     "  *--dry-run*) exit " + std::to_string(dry) + " ;;\n" +
                     "  *--remove*) echo 'modprobe: FATAL: Module v4l2loopback is in use.'; exit " +
                     std::to_string(remove) + " ;;\n" +
                     "  *) echo 'modprobe: ERROR: could not insert'; exit " + std::to_string(load) +
                     " ;;\nesac\n");
  }

  void fake_pkexec(const std::string& then) {
    write_script(dir.path() / "bin" / "pkexec",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record().string() +
                     "'\necho -- >> '" + record().string() + "'\n" + then + "\n");
  }

  void labelled(const char* label) { devices->set_devices({{"/dev/video7", label}}); }
  void loaded() { fs::create_directories(machine.sys_module_dir / "v4l2loopback"); }
  fs::path fragment() const { return camera_modprobe_fragment(machine); }
  fs::path modules_load() const { return camera_modules_load_fragment(machine); }
  fs::path rule() const { return camera_udev_rule(machine); }
};

TEST(CameraInstall, TextsAndCodes) {
  struct Version {
    const char* text;
    std::optional<uint32_t> value;
  } versions[] = {{"12\n", 12}, {"+12", 12}, {" 7 ", 7}, {"4294967295", 4294967295u},
                  {"1.2", {}},  {"-1", {}},  {"", {}},   {"4294967296", {}},
                  {"+", {}},    {"1 2", {}}};
  for (const auto& v : versions) EXPECT_EQ(parse_version_text(v.text), v.value) << v.text;
  struct Word {
    const char* text;
    Backend backend;
  } words[] = {{" DShow ", Backend::Dshow}, {"MF", Backend::Mf},       {"v4l2", Backend::V4l2},
               {"macOS", Backend::Macos},   {"dshow2", Backend::None}, {"", Backend::None}};
  for (const auto& w : words) EXPECT_EQ(backend_from_text(w.text), w.backend) << w.text;
  struct Kind {
    uint8_t kind;
    const char* name;
    const char* support;
  } kinds[] = {{0, "missing", "V-VC01"}, {1, "denied", "V-VC02"},   {2, "failed", "V-VC03"},
               {3, "failed", "V-VC04"},  {4, "privacy", "V-VC05"},  {5, "unsupported", "V-VC06"},
               {6, "failed", "V-VC07"},  {7, "noCamera", "V-VC08"}, {0xFF, "failed", "V-VC04"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(camera_error_name(k.kind), k.name) << int(k.kind);
    EXPECT_EQ(camera_support_code(k.kind), k.support) << int(k.kind);
  }
}

TEST(CameraInstall, UnelevatedInstallAsksPkexecAndReadsTheChildsWholeCode) {
  struct Case {
    const char* then;
    uint8_t kind;
  } cases[] = {
      {"exit 0", kCameraOk},
      {"echo 'camera missing V-VC01'; echo 'tolvera-elevated-exit: 100'; exit 100", 0},
      // 500 and 800 leave the process as 244 and 32: the side channel carries them whole.
      {"echo 'camera privacy V-VC05'; echo 'tolvera-elevated-exit: 500'; exit 244", 4},
      {"echo 'tolvera-elevated-exit: 800'; exit 32", 7},
      {"echo 'tolvera-elevated-exit: 300'; exit 5", 3},  // the code and the channel disagree
      {"exit 44", kCameraElevationFailed},               // a truncated 300 names no kind
      {"exit 126", kCameraDenied},                       // the prompt was dismissed
      {"exit 127", kCameraDenied},                       // not authorized
      {"exit 1", kCameraElevationFailed},
      {"kill -9 $$", kCameraElevationFailed},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.fake_pkexec(c.then);
    EXPECT_EQ(install_camera(rig.machine), c.kind) << c.then;
    EXPECT_EQ(read_calls(rig.record()), (Calls{{kExe, "--install-camera"}})) << c.then;
  }
}

TEST(CameraInstall, RunElevatedPassesTheSwitchesAndNeverGuessesAProgram) {
  Rig rig;
  rig.fake_pkexec("echo 'camera ok'; echo 'tolvera-elevated-exit: 510'; exit 254");
  ElevatedRun run = run_elevated(rig.machine, {"--install-camera", "--install-virtual-mic"});
  EXPECT_TRUE(run.failed);
  EXPECT_EQ(run.code, 510u);
  EXPECT_EQ(read_calls(rig.record()), (Calls{{kExe, "--install-camera", "--install-virtual-mic"}}));

  // A pkexec only on a relative part of the search path, or none, or no known executable:
  // nothing is started.
  rig.env->set("PATH", "bin:/nonexistent");
  const fs::path cwd = fs::current_path();
  fs::current_path(rig.dir.path());
  run = run_elevated(rig.machine, {"--uninstall-camera"});
  fs::current_path(cwd);
  EXPECT_TRUE(run.failed);
  EXPECT_EQ(run.code, 33u);
  rig.env->unset("PATH");
  EXPECT_EQ(run_elevated(rig.machine, {"--uninstall-camera"}).code, 33u);
  rig.env->set("PATH", (rig.dir.path() / "bin").string());
  rig.machine.executable.clear();
  EXPECT_EQ(run_elevated(rig.machine, {"--uninstall-camera"}).code, 33u);
  EXPECT_EQ(read_calls(rig.record()).size(), 1u);
}

TEST(CameraInstall, TheElevatedChildWritesItsCodeOnlyForPkexec) {
  platform::fake::FakeEnvironment env;
  testing::internal::CaptureStdout();
  EXPECT_EQ(elevated_exit_code(env, 510), 510);
  env.set("PKEXEC_UID", "1000");
  EXPECT_EQ(elevated_exit_code(env, 510), 510);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tolvera-elevated-exit: 510\n");
}

TEST(CameraInstall, ElevatedInstallLoadsTheModuleAndLeavesItsConfiguration) {
  struct Case {
    const char* name;
    int dry, load;
    bool loaded;                        // the module, before the install
    const char* label;                  // of the device after the load
    std::optional<std::string> before;  // the fragment an older setup left
    uint8_t kind;
    Calls calls;
    bool configured;
  } cases[] = {
      {"fresh", 0, 0, false, "Tolvera Camera", {}, kCameraOk, {kDryRun, kLoad}, true},
      {"over an older setup",
       0,
       0,
       true,
       "Tolvera Camera",
       "# Tolvera Camera setup 0\noptions v4l2loopback card_label=\"Old\"\n",
       kCameraOk,
       {kDryRun, kRemove, kLoad},
       true},
      // Loaded already, by this setup: nothing is loaded again.
      {"again", 0, 0, true, "Tolvera Camera", kFragment, kCameraOk, {kDryRun}, true},
      {"no module for this kernel",
       1,
       0,
       false,
       "Tolvera Camera",
       {},
       kCameraMissing,
       {kDryRun},
       false},
      {"the load fails",
       0,
       1,
       false,
       "Tolvera Camera",
       {},
       kCameraInstallFailed,
       {kDryRun, kLoad},
       true},
      // Another program's options win at the load (its own modprobe.d entry).
      {"loaded under another label",
       0,
       0,
       false,
       "OBS Cam",
       {},
       kCameraInstallFailed,
       {kDryRun, kLoad},
       true},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.machine.elevated = true;
    rig.fake_modprobe(c.dry, c.load, 0);
    rig.labelled(c.label);
    if (c.loaded) rig.loaded();
    write_text(rig.fragment().parent_path() / "other.conf", "options snd index=0\n");
    if (c.before) {
      write_text(rig.fragment(), *c.before);
      write_text(rig.modules_load(), "v4l2loopback\n");
    }
    EXPECT_EQ(install_camera(rig.machine), c.kind) << c.name;
    EXPECT_EQ(read_calls(rig.record()), c.calls) << c.name;
    EXPECT_TRUE(rig.control->added.empty()) << c.name;
    EXPECT_FALSE(fs::exists(rig.rule())) << c.name;
    if (c.configured) {
      EXPECT_EQ(read_text(rig.fragment()), kFragment) << c.name;
      EXPECT_EQ(read_text(rig.modules_load()), "v4l2loopback\n") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(rig.modules_load())) << c.name;
    }
    // Exactly the setup's own files, beside what was there.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(rig.fragment().parent_path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, c.configured || c.before ? 2u : 1u) << c.name;
    EXPECT_EQ(read_text(rig.fragment().parent_path() / "other.conf"), "options snd index=0\n");
  }
}

TEST(CameraInstall, OnlyAProgramNoUserCanReplaceIsRunAsRootAtBoot) {
  EXPECT_TRUE(platform::only_root_can_change("/bin/sh"));
  test::TempDir dir;
  fs::path own = dir.path() / "tolvera_translate";
  std::ofstream(own) << "#!/bin/sh\n";
  // Writable by others whoever runs the test, root included.
  fs::permissions(own, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(platform::only_root_can_change(own));
  EXPECT_FALSE(platform::only_root_can_change(dir.path() / "missing"));
}

// Another program has the module loaded with devices of its own: ours is added through the
// control device, nothing is loaded or unloaded, and no option that would relabel the other
// devices is written.
TEST(CameraInstall, BesideAnotherProgramsDevicesOnlyOurDeviceIsAddedAndRemoved) {
  struct Case {
    const char* name;
    std::vector<platform::VideoOutputInfo> before;
    bool refuses;
    const char* executable;
    uint8_t kind;
    size_t adds;
  } cases[] = {
      {"added", {{"/dev/video2", "OBS Virtual Camera"}}, false, kExe, kCameraOk, 1},
      {"loaded without devices", {}, false, kExe, kCameraOk, 1},
      {"ours is there already",
       {{"/dev/video2", "OBS Virtual Camera"}, {"/dev/video11", "Tolvera Camera"}},
       false,
       kExe,
       kCameraOk,
       0},
      {"a driver without the control device",
       {{"/dev/video2", "OBS Virtual Camera"}},
       true,
       kExe,
       kCameraInstallFailed,
       0},
      {"a program path udev cannot take",
       {{"/dev/video2", "OBS Virtual Camera"}},
       false,
       "/opt/my apps/tolvera_translate",
       kCameraInstallFailed,
       0},
      {"a program a user could replace",
       {{"/dev/video2", "OBS Virtual Camera"}},
       false,
       "/home/ana/bin/tolvera_translate",
       kCameraInstallFailed,
       0},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.machine.elevated = true;
    rig.machine.executable = c.executable;
    rig.loaded();
    rig.devices->set_devices(c.before);
    rig.control->refuses = c.refuses;
    EXPECT_EQ(install_camera(rig.machine), c.kind) << c.name;
    EXPECT_EQ(read_calls(rig.record()), (Calls{kDryRun})) << c.name;
    EXPECT_EQ(rig.control->added.size(), c.adds) << c.name;
    if (c.adds) {
      EXPECT_EQ(rig.control->added[0], "Tolvera Camera") << c.name;
    }
    auto after = rig.devices->list();
    for (const auto& other : c.before) {
      EXPECT_NE(std::find_if(after.begin(), after.end(),
                             [&](const auto& d) { return d.path == other.path; }),
                after.end())
          << c.name;
    }
    if (c.kind != kCameraOk) {
      EXPECT_FALSE(fs::exists(rig.fragment())) << c.name;
      EXPECT_FALSE(fs::exists(rig.rule())) << c.name;
      continue;
    }
    std::string fragment = read_text(rig.fragment());
    EXPECT_TRUE(fragment.starts_with("# Tolvera Camera setup 1\n")) << c.name;
    EXPECT_EQ(fragment.find("options"), std::string::npos) << c.name;
    EXPECT_NE(read_text(rig.rule())
                  .find("ACTION==\"add\", SUBSYSTEM==\"misc\", KERNEL==\"v4l2loopback\", "
                        "RUN+=\"/opt/tolvera/tolvera_translate --install-camera\"\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(read_text(rig.modules_load()), "v4l2loopback\n") << c.name;
    ASSERT_TRUE(camera_install_record(rig.machine)) << c.name;
    EXPECT_EQ(camera_install_record(rig.machine)->dir, "/dev/video11") << c.name;

    // The uninstall takes ours away and leaves the module with the other devices.
    EXPECT_EQ(uninstall_camera(rig.machine), kCameraOk) << c.name;
    if (!c.before.empty()) {
      EXPECT_EQ(rig.control->removed, (std::vector<uint32_t>{11})) << c.name;
      EXPECT_EQ(read_calls(rig.record()), (Calls{kDryRun})) << c.name;
    }
    EXPECT_FALSE(fs::exists(rig.fragment())) << c.name;
    EXPECT_FALSE(fs::exists(rig.modules_load())) << c.name;
    EXPECT_FALSE(fs::exists(rig.rule())) << c.name;
  }
}

TEST(CameraInstall, StatusReadsTheInstallFromTheDevicesLabel) {
  struct Case {
    const char* name;
    std::optional<std::string> fragment;
    const char* label;
    int dry;
    CameraSupport support;
  } cases[] = {
      {"installed",
       kFragment,
       "Tolvera Camera",
       1,
       {true, true, false, Backend::V4l2, 1, 1, false}},
      {"an older setup",
       "# Tolvera Camera setup 0\n",
       "Tolvera Camera",
       0,
       {true, true, false, Backend::V4l2, 0, 1, true}},
      {"configured, no device",
       kFragment,
       "OBS Cam",
       0,
       {true, false, false, Backend::V4l2, {}, 1, false}},
      {"a device, not configured",
       {},
       "Tolvera Camera",
       0,
       {true, false, false, Backend::V4l2, {}, 1, false}},
      {"a damaged fragment",
       "# Tolvera Camera setup 1.0\n",
       "Tolvera Camera",
       0,
       {true, false, false, Backend::V4l2, {}, 1, false}},
      {"no module", {}, "OBS Cam", 1, {false, false, false, Backend::V4l2, {}, 1, false}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.fake_modprobe(c.dry, 0, 0);
    rig.labelled(c.label);
    if (c.fragment) write_text(rig.fragment(), *c.fragment);
    EXPECT_EQ(camera_support_status(rig.machine), c.support) << c.name;
    auto record = camera_install_record(rig.machine);
    EXPECT_EQ(record.has_value(), c.support.installed) << c.name;
    if (record) {
      EXPECT_EQ(record->dir, "/dev/video7");
      EXPECT_EQ(record->mode, "system");
      EXPECT_EQ(record->backend, Backend::V4l2);
    }
  }
}

TEST(CameraInstall, UninstallRemovesExactlyItsConfiguration) {
  struct Case {
    const char* name;
    bool configured;
    std::vector<platform::VideoOutputInfo> devices;
    int remove;
    bool busy;
    uint8_t kind;
    Calls calls;
    std::vector<uint32_t> removed;
  } cases[] = {
      {"installed", true, {{"/dev/video7", "Tolvera Camera"}}, 0, false, kCameraOk, {kRemove}, {}},
      {"the module is in use",
       true,
       {{"/dev/video7", "Tolvera Camera"}},
       1,
       false,
       kCameraUninstallFailed,
       {kRemove},
       {}},
      {"another program's device joined ours",
       true,
       {{"/dev/video7", "Tolvera Camera"}, {"/dev/video9", "OBS Cam"}},
       0,
       false,
       kCameraOk,
       {},
       {7}},
      {"ours in use beside another program's",
       true,
       {{"/dev/video7", "Tolvera Camera"}, {"/dev/video9", "OBS Cam"}},
       0,
       true,
       kCameraUninstallFailed,
       {},
       {7}},
      {"configured without a device",
       true,
       {{"/dev/video7", "OBS Cam"}},
       0,
       false,
       kCameraOk,
       {},
       {}},
      {"nothing installed", false, {{"/dev/video7", "OBS Cam"}}, 0, false, kCameraOk, {}, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.machine.elevated = true;
    rig.fake_modprobe(0, 0, c.remove);
    rig.devices->set_devices(c.devices);
    rig.control->busy = c.busy;
    write_text(rig.fragment().parent_path() / "other.conf", "options snd index=0\n");
    if (c.configured) {
      write_text(rig.fragment(), kFragment);
      write_text(rig.modules_load(), "v4l2loopback\n");
      write_text(rig.rule(), "ACTION==\"add\"\n");
    }
    EXPECT_EQ(uninstall_camera(rig.machine), c.kind) << c.name;
    EXPECT_EQ(read_calls(rig.record()), c.calls) << c.name;
    EXPECT_EQ(rig.control->removed, c.removed) << c.name;
    EXPECT_FALSE(fs::exists(rig.fragment())) << c.name;
    EXPECT_FALSE(fs::exists(rig.modules_load())) << c.name;
    EXPECT_FALSE(fs::exists(rig.rule())) << c.name;
    EXPECT_TRUE(fs::exists(rig.fragment().parent_path() / "other.conf")) << c.name;
  }
}

// The application's camera pipeline on this machine: the install command's body and the
// producer's output opening reach the loopback install through the slot's system.
TEST(LinuxCameraSystem, TheSlotsSystemInstallsTheLoopbackAndTheProducerWritesIntoIt) {
  struct Case {
    const char* name;
    bool elevated;
    int dry;
    const char* pkexec;  // the parent's child, when not elevated
    VcamState state;
    std::optional<VcamError> error;
    bool installed;
  } cases[] = {
      {"elevated", true, 0, "", VcamState::Off, std::nullopt, true},
      {"no module", true, 1, "", VcamState::NotInstalled, VcamError{"missing", "V-VC01"}, false},
      {"the child's whole code", false, 0, "echo 'tolvera-elevated-exit: 500'; exit 244",
       VcamState::Privacy, VcamError{"privacy", "V-VC05"}, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.machine.elevated = c.elevated;
    rig.fake_modprobe(c.dry, 0, 0);
    rig.fake_pkexec(c.pkexec);
    rig.labelled("Tolvera Camera");
    auto clock = std::make_shared<platform::fake::ManualClock>();
    CameraSystemSlot slot;
    slot.system.with([&](std::shared_ptr<CameraSystem>& system) {
      system = std::make_shared<LinuxCameraSystem>(rig.machine, clock);
    });
    std::shared_ptr<CameraSystem> system = slot.get();
    EXPECT_EQ(system->support_status().supported, c.dry == 0) << c.name;
    EXPECT_FALSE(system->install_record()) << c.name;

    VcamShared shared;
    int producer_starts = 0;
    VcamStatus status = vcam_install(shared, *system, [&] { ++producer_starts; });
    EXPECT_EQ(status.state, c.state) << c.name;
    EXPECT_EQ(status.error, c.error) << c.name;
    EXPECT_EQ(status.installed, c.installed) << c.name;
    EXPECT_EQ(producer_starts, c.installed ? 1 : 0) << c.name;
    if (!c.elevated) {
      // The status read afterwards asks modprobe too: the child came first.
      EXPECT_EQ(read_calls(rig.record()).front(),
                (std::vector<std::string>{kExe, "--install-camera"}))
          << c.name;
    }
    if (!c.installed) continue;

    std::optional<CameraInstall> record = system->install_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dir, "/dev/video7");
    EXPECT_EQ(record->version, kCameraSetupVersion);
    EXPECT_EQ(record->backend, Backend::V4l2);
    auto output = open_vcam_output(*system, system->support_status(), clock);
    ASSERT_TRUE(output) << output.error().text;
    EXPECT_EQ((*output)->connected(), 2);
    rig.devices->set_readers(1u);
    ASSERT_TRUE((*output)->push(vcam_frame_blank(1280, 720), true));
    EXPECT_EQ((*output)->connected(), 1);
    ASSERT_EQ(rig.devices->opens().size(), 1u);
    EXPECT_EQ(rig.devices->opens()[0].path, "/dev/video7");
    EXPECT_EQ(rig.devices->frame_sizes().size(), 1u);
    // The camera library's idle card is the timeout frame, and the last frame at the close.
    auto idle = rig.devices->idle_frames();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].timeout_ms, 1000u);
    std::vector<uint8_t> bgra;
    ASSERT_TRUE(qcam::RenderIdleCard(bgra, 1280, 720, {}));
    std::vector<uint8_t> yuyv(1280 * 720 * 2);
    bgra_to_yuyv_into(VcamFrame{bgra, 1280, 720}, 2560, yuyv);
    EXPECT_EQ(idle[0].bytes, yuyv);
    output->reset();
    EXPECT_EQ(rig.devices->last_frame(), yuyv);
  }
}

}  // namespace
}  // namespace tolvera
