#pragma once
// The filter library as an in-process component server: its class identifier, the class
// object export, the unload check, and the self-registration that lists "Tolvera Camera"
// among the video input devices. Plain C functions with undecorated names.

#include "platform/com.hpp"

namespace dscam {

// {8E2B7C41-3D5A-4F19-B0C6-2A7D9E4F1B83}
inline constexpr tolvera::com::CLSID CLSID_DsCamFilter{
    0x8E2B7C41, 0x3D5A, 0x4F19, {0xB0, 0xC6, 0x2A, 0x7D, 0x9E, 0x4F, 0x1B, 0x83}};
// The video input device category the filter is listed in.
inline constexpr tolvera::com::GUID CLSID_VideoInputDeviceCategory{
    0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr const char* kFilterName = "Tolvera Camera";
inline constexpr uint32_t kFilterMerit = 0x200000;  // listed, never picked automatically

}  // namespace dscam

#define DSCAM_COM_EXPORT extern "C" __attribute__((visibility("default")))

DSCAM_COM_EXPORT tolvera::com::HRESULT DllGetClassObject(const tolvera::com::CLSID& clsid,
                                                         const tolvera::com::IID& iid, void** out);
DSCAM_COM_EXPORT tolvera::com::HRESULT DllCanUnloadNow();
DSCAM_COM_EXPORT tolvera::com::HRESULT DllRegisterServer();
DSCAM_COM_EXPORT tolvera::com::HRESULT DllUnregisterServer();
