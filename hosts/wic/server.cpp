// The codec as an in-process COM server: its class factory, and the
// registry entries by which the Windows Imaging Component finds it among
// its bitmap decoders.
#include "hosts/wic/codec.h"

#include <olectl.h>

#include <new>
#include <string>

#include "hosts/wic/version.h" // made by CMake from version.h.in

namespace {

LONG liveObjects = 0;
LONG serverLocks = 0;

class Factory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One factory for the process, never freed: it counts as no object.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        return createCutDecoder(riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            InterlockedIncrement(&serverLocks);
        else
            InterlockedDecrement(&serverLocks);
        return S_OK;
    }
};

Factory factory;

std::wstring guidText(const GUID &guid)
{
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

// The path of this DLL.
std::wstring modulePath()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&modulePath), &module);
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH + 1);
    return length == 0 || length > MAX_PATH ? std::wstring() : std::wstring(path, length);
}

// One key under HKEY_CLASSES_ROOT and its values.
class Key {
  public:
    explicit Key(const std::wstring &path)
    {
        status_ = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key_, nullptr);
    }
    ~Key()
    {
        if (status_ == ERROR_SUCCESS)
            RegCloseKey(key_);
    }
    Key &text(const wchar_t *name, const std::wstring &value)
    {
        set(name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(wchar_t)));
        return *this;
    }
    Key &number(const wchar_t *name, DWORD value)
    {
        set(name, REG_DWORD, &value, sizeof value);
        return *this;
    }
    Key &bytes(const wchar_t *name, const BYTE *value, DWORD size)
    {
        set(name, REG_BINARY, value, size);
        return *this;
    }
    LONG status() const { return status_; }

  private:
    void set(const wchar_t *name, DWORD type, const void *value, DWORD size)
    {
        if (status_ == ERROR_SUCCESS)
            status_ = RegSetValueExW(key_, name, 0, type, static_cast<const BYTE *>(value), size);
    }

    HKEY key_ = nullptr;
    LONG status_;
};

const std::wstring decoderKey = L"CLSID\\" + guidText(CLSID_CutDecoder);
const std::wstring instanceKey =
    L"CLSID\\" + guidText(CATID_WICBitmapDecoders) + L"\\Instance\\" + guidText(CLSID_CutDecoder);

// Deletes a key with all beneath it; one that is not there is gone already.
LONG removeTree(const std::wstring &path)
{
    const LONG status = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

} // namespace

void objectMade()
{
    InterlockedIncrement(&liveObjects);
}

void objectGone()
{
    InterlockedDecrement(&liveObjects);
}

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    DllGetClassObject(REFCLSID clsid, REFIID riid, void **object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_CutDecoder))
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE;
}

// The decoder's class, and its entry among WIC's bitmap decoders: what it
// is, what it reads, and the pattern by which WIC offers it a file. CUT has
// no magic number: the pattern is its reserved header word, 0, at bytes 4
// and 5, weak enough that the decoder's class sorts after the others'.
__declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer()
{
    const std::wstring path = modulePath();
    if (path.empty())
        return SELFREG_E_CLASS;
    const std::wstring name = L"Dr. Halo CUT Decoder";
    const wchar_t *version = CUTFILTER_VERSION_WIDE;
    Key decoder(decoderKey);
    decoder.text(nullptr, name)
        .text(L"FriendlyName", name)
        .text(L"Author", L"The cutfilter authors")
        .text(L"Version", version)
        .text(L"SpecVersion", L"1.0.0.0")
        .text(L"Vendor", guidText(GUID_VendorCutfilter))
        .text(L"ContainerFormat", guidText(GUID_ContainerFormatCut))
        .text(L"FileExtensions", L".cut")
        .text(L"MimeTypes", L"image/x-dr-halo-cut")
        .number(L"SupportsAnimation", 0)
        .number(L"SupportsChromakey", 0)
        .number(L"SupportsLossless", 1)
        .number(L"SupportsMultiframe", 0);
    Key server(decoderKey + L"\\InprocServer32");
    server.text(nullptr, path).text(L"ThreadingModel", L"Both");
    Key format(decoderKey + L"\\Formats\\" + guidText(GUID_WICPixelFormat8bppIndexed));
    static const BYTE pattern[6] = {0, 0, 0, 0, 0, 0};
    static const BYTE mask[6] = {0, 0, 0, 0, 0xFF, 0xFF};
    Key patterns(decoderKey + L"\\Patterns\\0");
    patterns.number(L"Position", 0)
        .number(L"Length", sizeof pattern)
        .bytes(L"Pattern", pattern, sizeof pattern)
        .bytes(L"Mask", mask, sizeof mask)
        .number(L"EndOfStream", 0);
    Key instance(instanceKey);
    instance.text(L"CLSID", guidText(CLSID_CutDecoder)).text(L"FriendlyName", name);
    for (LONG status :
         {decoder.status(), server.status(), format.status(), patterns.status(), instance.status()})
        if (status != ERROR_SUCCESS)
            return status == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : SELFREG_E_CLASS;
    return S_OK;
}

// Removes every key DllRegisterServer wrote.
__declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    const LONG instance = removeTree(instanceKey);
    const LONG decoder = removeTree(decoderKey);
    if (instance == ERROR_ACCESS_DENIED || decoder == ERROR_ACCESS_DENIED)
        return E_ACCESSDENIED;
    return instance == ERROR_SUCCESS && decoder == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}
}
