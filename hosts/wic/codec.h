// The CUT codec for the Windows Imaging Component: its identities, shared by
// the decoder and its registration.
#ifndef CUTFILTER_WIC_CODEC_H
#define CUTFILTER_WIC_CODEC_H

#include <windows.h>

#include <wincodec.h>

// The decoder's class. It sorts after every decoder Windows and wine carry,
// so that where decoders are tried in the order of their classes, a file of
// another format whose bytes also fit CUT's weak pattern (a BMP under 64 KiB)
// reaches its own decoder first.
// {FC3E9C28-C924-4F64-9202-BEC3D64D02D3}
constexpr CLSID CLSID_CutDecoder = {
    0xfc3e9c28, 0xc924, 0x4f64, {0x92, 0x02, 0xbe, 0xc3, 0xd6, 0x4d, 0x02, 0xd3}};
// The container format "Dr. Halo CUT".
// {4D6709F8-D6C7-471E-BC25-A9FCCCF98F05}
constexpr GUID GUID_ContainerFormatCut = {
    0x4d6709f8, 0xd6c7, 0x471e, {0xbc, 0x25, 0xa9, 0xfc, 0xcc, 0xf9, 0x8f, 0x05}};
// The codec's vendor: the cutfilter project.
// {33D33F5D-87DA-4362-8052-4D860EB19230}
constexpr GUID GUID_VendorCutfilter = {
    0x33d33f5d, 0x87da, 0x4362, {0x80, 0x52, 0x4d, 0x86, 0x0e, 0xb1, 0x92, 0x30}};

// Creates a decoder (the class factory's work); counts live objects.
HRESULT createCutDecoder(REFIID riid, void **object);
void objectMade();
void objectGone();

#endif
