// A shared library without the camera's exports, for the producer's output test.
extern "C" __attribute__((visibility("default"))) int vcam_no_exports_marker() {
  return 1;
}
