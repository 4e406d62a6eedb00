#pragma once
// The sender exports: one program per session becomes the camera's sender, creates the shared
// frame buffer, sends frames paced to its frame rate and asks whether a video application
// reads. Plain C functions, looked up by name by whoever loads the library.

#include <stdint.h>

#define DSCAM_EXPORT extern "C" __attribute__((visibility("default")))

DSCAM_EXPORT void* dsCreateCamera(int width, int height, float framerate);
DSCAM_EXPORT void dsDeleteCamera(void* camera);
DSCAM_EXPORT void dsSendFrame(void* camera, const uint8_t* image);
DSCAM_EXPORT bool dsIsConnected(void* camera);
DSCAM_EXPORT bool dsWaitForConnection(void* camera, float timeout);
