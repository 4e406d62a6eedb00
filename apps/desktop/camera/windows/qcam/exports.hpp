#pragma once
// The virtual-camera source library's exports: the component server (class object, unload
// check, self-registration) and the camera functions a program uses to create, close and
// remove the virtual camera. Plain C functions with undecorated names.

#include <cstdint>

#include "platform/com.hpp"

namespace qcam {

// {5B1E0D3A-7C3F-4E8B-9A62-4B6E1F0C2D71}: the class of the media source, and the source id
// the virtual camera is created with.
inline constexpr tolvera::com::CLSID CLSID_CameraSource{
    0x5B1E0D3A, 0x7C3F, 0x4E8B, {0x9A, 0x62, 0x4B, 0x6E, 0x1F, 0x0C, 0x2D, 0x71}};
inline constexpr const char* kCameraName = "Tolvera Camera";
// Longest module path the registration takes, in characters, terminator included.
inline constexpr size_t kModulePathRoom = 520;

// What TolveraCameraCreate hands out; opaque to callers.
struct CameraHandle;

}  // namespace qcam

#define QCAM_EXPORT extern "C" __attribute__((visibility("default")))

QCAM_EXPORT tolvera::com::HRESULT DllGetClassObject(const tolvera::com::CLSID& clsid,
                                                    const tolvera::com::IID& iid, void** out);
QCAM_EXPORT tolvera::com::HRESULT DllCanUnloadNow();
QCAM_EXPORT tolvera::com::HRESULT DllRegisterServer();
QCAM_EXPORT tolvera::com::HRESULT DllUnregisterServer();
QCAM_EXPORT tolvera::com::HRESULT TolveraCameraCreate(uint32_t system, qcam::CameraHandle** out);
QCAM_EXPORT void TolveraCameraClose(qcam::CameraHandle* handle);
QCAM_EXPORT tolvera::com::HRESULT TolveraCameraRemove();
QCAM_EXPORT uint32_t TolveraCameraVersion();
