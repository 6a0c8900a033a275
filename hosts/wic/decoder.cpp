// The CUT decoder of the Windows Imaging Component: one frame of 8-bit
// palette indices, in the PAL file's colours, decoded whole by the host kit
// when the decoder is initialized.
//
// A stream that names a file (IStream::Stat; a file opened by name does) is
// read from that file, so that the PAL file beside it is found as the kit
// finds it, ignoring case. A stream without a name, or with one the system's
// code page cannot spell, is copied into a private temporary folder and read
// from there, in the grey ramp. What CUT refuses maps to WIC's errors: not a
// CUT file WINCODEC_ERR_BADHEADER, damaged or cut short WINCODEC_ERR_BADIMAGE,
// larger than the kit holds whole E_OUTOFMEMORY.
#include "hosts/wic/codec.h"

#include <cutfilter/host.h>

#include <initializer_list>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

// Reads what a stream holds from where it is, to its end, into a file.
HRESULT copyStream(IStream *stream, HANDLE file)
{
    BYTE buffer[1 << 16];
    for (;;) {
        ULONG got = 0;
        const HRESULT read = stream->Read(buffer, sizeof buffer, &got);
        if (FAILED(read))
            return read;
        if (got == 0)
            return S_OK;
        DWORD written = 0;
        if (!WriteFile(file, buffer, got, &written, nullptr) || written != got)
            return HRESULT_FROM_WIN32(GetLastError());
    }
}

// The file a stream reads, by a name the kit can open: the stream's own
// name when it names a file the code page can spell, else a private copy of
// its bytes that goes when this goes.
class StreamFile {
  public:
    ~StreamFile()
    {
        if (!copy_.empty()) {
            DeleteFileA(path_.c_str());
            RemoveDirectoryA(folder_.c_str());
        }
    }

    HRESULT open(IStream *stream)
    {
        STATSTG status;
        memset(&status, 0, sizeof status);
        if (SUCCEEDED(stream->Stat(&status, STATFLAG_DEFAULT)) && status.pwcsName != nullptr) {
            path_ = spelled(status.pwcsName);
            CoTaskMemFree(status.pwcsName);
            const DWORD attributes =
                path_.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path_.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                return S_OK;
        }
        return copyOf(stream);
    }

    const char *path() const { return path_.c_str(); }

  private:
    // The name in the system's code page, or "" when a character of it has
    // no spelling there.
    static std::string spelled(const wchar_t *name)
    {
        BOOL lost = FALSE;
        const int size =
            WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, nullptr, 0, nullptr, &lost);
        if (size <= 0 || lost)
            return "";
        std::string spelled(static_cast<size_t>(size), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, &spelled[0], size, nullptr,
                            &lost);
        spelled.resize(static_cast<size_t>(size) - 1);
        return lost ? "" : spelled;
    }

    HRESULT copyOf(IStream *stream)
    {
        // A picture's stream holds the picture from its start.
        LARGE_INTEGER start = {};
        const HRESULT rewound = stream->Seek(start, STREAM_SEEK_SET, nullptr);
        if (FAILED(rewound))
            return rewound;
        char temporary[MAX_PATH + 1];
        char unique[MAX_PATH + 1];
        const DWORD length = GetTempPathA(sizeof temporary, temporary);
        if (length == 0 || length > MAX_PATH || !GetTempFileNameA(temporary, "cut", 0, unique))
            return HRESULT_FROM_WIN32(GetLastError());
        // The unique name becomes a folder of its own, so that no PAL file
        // of another picture is found beside the copy.
        DeleteFileA(unique);
        if (!CreateDirectoryA(unique, nullptr))
            return HRESULT_FROM_WIN32(GetLastError());
        folder_ = unique;
        path_ = folder_ + "\\picture.cut";
        copy_ = path_;
        HANDLE file = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            RemoveDirectoryA(folder_.c_str());
            copy_.clear();
            return HRESULT_FROM_WIN32(GetLastError());
        }
        const HRESULT copied = copyStream(stream, file);
        CloseHandle(file);
        return copied;
    }

    std::string path_;
    std::string folder_;
    std::string copy_; // the private copy, when there is one
};

HRESULT hresultOf(int32_t result)
{
    switch (result) {
    case RESULT_SUCCESS:
        return S_OK;
    case RESULT_NO_MEMORY:
        return E_OUTOFMEMORY;
    case RESULT_BAD_FORMAT:
        return WINCODEC_ERR_BADHEADER;
    case RESULT_OPEN_FAILED:
        return HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
    default:
        return WINCODEC_ERR_BADIMAGE;
    }
}

// The picture, once decoded: shared by the decoder and its frame.
struct Picture {
    LONG references = 1;
    UINT width = 0;
    UINT height = 0;
    uint8_t *indices = nullptr;
    WICColor colours[256];

    ~Picture() { free(indices); }
    void addReference() { InterlockedIncrement(&references); }
    void release()
    {
        if (InterlockedDecrement(&references) == 0)
            delete this;
    }
};

// Describes and decodes the CUT file at path: the kit's refusals, its size
// limit, and the rows of a whole file only.
HRESULT decodeFile(const char *path, Picture *picture)
{
    CutkitDescription description;
    CutkitDamage held;
    const int32_t described = cutkitDescribeHeld(path, &description, &held, nullptr);
    if (described != RESULT_SUCCESS)
        return hresultOf(described);
    if (cutkitCheckSize(description.width, description.height, 0) != RESULT_SUCCESS)
        return E_OUTOFMEMORY;
    if (held.result != RESULT_SUCCESS)
        return WINCODEC_ERR_BADIMAGE;
    const size_t bytes = size_t{description.width} * description.height;
    picture->indices = static_cast<uint8_t *>(malloc(bytes));
    if (picture->indices == nullptr)
        return E_OUTOFMEMORY;
    CutkitPalette palette;
    CutkitDamage damage;
    const int32_t loaded =
        cutkitLoadInto(path, description.width, description.height, picture->indices,
                       description.width, &palette, &damage, 0);
    if (loaded != RESULT_SUCCESS)
        return loaded == RESULT_BAD_FORMAT ? WINCODEC_ERR_BADIMAGE : hresultOf(loaded);
    picture->width = description.width;
    picture->height = description.height;
    for (int i = 0; i < 256; ++i)
        picture->colours[i] = 0xFF000000u | WICColor{palette.colours[i][0]} << 16 |
                              WICColor{palette.colours[i][1]} << 8 | palette.colours[i][2];
    return S_OK;
}

template <class Interface> HRESULT unsupported(Interface **out)
{
    if (out != nullptr)
        *out = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
}

// A CUT file has no colour profile and no thumbnail of its own.
HRESULT noColourContexts(UINT *count)
{
    if (count == nullptr)
        return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

HRESULT noThumbnail(IWICBitmapSource **thumbnail)
{
    if (thumbnail != nullptr)
        *thumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
}

// IUnknown for one of the codec's objects: a reference count, and the
// interfaces it answers to (IUnknown and those listed). The object counts
// among the server's live ones while it exists.
template <class Interface> class Counted : public Interface {
  public:
    Counted() { objectMade(); }

    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = InterlockedDecrement(&references_);
        if (left == 0)
            delete this;
        return left;
    }

  protected:
    virtual ~Counted() { objectGone(); }

    HRESULT answer(REFIID riid, void **object, std::initializer_list<const IID *> interfaces)
    {
        if (object == nullptr)
            return E_POINTER;
        bool known = IsEqualIID(riid, IID_IUnknown);
        for (const IID *iid : interfaces)
            known = known || IsEqualIID(riid, *iid);
        *object = known ? static_cast<Interface *>(this) : nullptr;
        if (!known)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

  private:
    LONG references_ = 1;
};

class Frame final : public Counted<IWICBitmapFrameDecode> {
  public:
    explicit Frame(Picture *picture) : picture_(picture) { picture_->addReference(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        return answer(riid, object, {&IID_IWICBitmapSource, &IID_IWICBitmapFrameDecode});
    }

    // IWICBitmapSource
    HRESULT STDMETHODCALLTYPE GetSize(UINT *width, UINT *height) override
    {
        if (width == nullptr || height == nullptr)
            return E_INVALIDARG;
        *width = picture_->width;
        *height = picture_->height;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID *format) override
    {
        if (format == nullptr)
            return E_INVALIDARG;
        *format = GUID_WICPixelFormat8bppIndexed;
        return S_OK;
    }
    // CUT keeps no resolution: the screen's usual one.
    HRESULT STDMETHODCALLTYPE GetResolution(double *x, double *y) override
    {
        if (x == nullptr || y == nullptr)
            return E_INVALIDARG;
        *x = *y = 96.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *palette) override
    {
        if (palette == nullptr)
            return E_INVALIDARG;
        return palette->InitializeCustom(picture_->colours, 256);
    }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect *rectangle, UINT stride, UINT bufferSize,
                                         BYTE *buffer) override
    {
        WICRect whole = {0, 0, static_cast<INT>(picture_->width),
                         static_cast<INT>(picture_->height)};
        const WICRect &part = rectangle != nullptr ? *rectangle : whole;
        if (part.X < 0 || part.Y < 0 || part.Width < 0 || part.Height < 0 ||
            UINT(part.X) + UINT(part.Width) > picture_->width ||
            UINT(part.Y) + UINT(part.Height) > picture_->height)
            return E_INVALIDARG;
        if (part.Width == 0 || part.Height == 0)
            return S_OK;
        if (buffer == nullptr || stride < UINT(part.Width))
            return E_INVALIDARG;
        if (uint64_t{stride} * (UINT(part.Height) - 1) + UINT(part.Width) > bufferSize)
            return WINCODEC_ERR_INSUFFICIENTBUFFER;
        for (INT row = 0; row < part.Height; ++row)
            memcpy(buffer + size_t{stride} * row,
                   picture_->indices + size_t{picture_->width} * (part.Y + row) + part.X,
                   UINT(part.Width));
        return S_OK;
    }

    // IWICBitmapFrameDecode: a CUT file has no metadata, colour profile or
    // thumbnail of its own.
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader **reader) override
    {
        return unsupported(reader);
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext **, UINT *count) override
    {
        return noColourContexts(count);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **thumbnail) override
    {
        return noThumbnail(thumbnail);
    }

  private:
    ~Frame() override { picture_->release(); }

    Picture *picture_;
};

class Decoder final : public Counted<IWICBitmapDecoder> {
  public:
    Decoder() { InitializeSRWLock(&lock_); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        return answer(riid, object, {&IID_IWICBitmapDecoder});
    }

    // IWICBitmapDecoder. QueryCapability makes the same check as fltInfo
    // (the header and the walk of the line records), and leaves the stream
    // where it was.
    HRESULT STDMETHODCALLTYPE QueryCapability(IStream *stream, DWORD *capability) override
    {
        if (stream == nullptr || capability == nullptr)
            return E_INVALIDARG;
        *capability = 0;
        LARGE_INTEGER none = {};
        ULARGE_INTEGER at = {};
        HRESULT result = stream->Seek(none, STREAM_SEEK_CUR, &at);
        if (FAILED(result))
            return result;
        {
            StreamFile file;
            result = file.open(stream);
            CutkitDescription description;
            if (SUCCEEDED(result) &&
                cutkitDescribe(file.path(), &description, nullptr) == RESULT_SUCCESS &&
                description.recordsEndWithinFile)
                *capability = WICBitmapDecoderCapabilityCanDecodeAllImages;
        }
        LARGE_INTEGER back;
        back.QuadPart = static_cast<LONGLONG>(at.QuadPart);
        const HRESULT restored = stream->Seek(back, STREAM_SEEK_SET, nullptr);
        return FAILED(result) ? result : restored;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IStream *stream, WICDecodeOptions) override
    {
        if (stream == nullptr)
            return E_INVALIDARG;
        AcquireSRWLockExclusive(&lock_);
        HRESULT result = WINCODEC_ERR_WRONGSTATE;
        if (picture_ == nullptr) {
            Picture *picture = new (std::nothrow) Picture;
            StreamFile file;
            result = picture == nullptr ? E_OUTOFMEMORY : file.open(stream);
            if (SUCCEEDED(result))
                result = decodeFile(file.path(), picture);
            if (SUCCEEDED(result))
                picture_ = picture;
            else if (picture != nullptr)
                picture->release();
        }
        ReleaseSRWLockExclusive(&lock_);
        return result;
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID *format) override
    {
        if (format == nullptr)
            return E_INVALIDARG;
        *format = GUID_ContainerFormatCut;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo **info) override
    {
        if (info == nullptr)
            return E_INVALIDARG;
        *info = nullptr;
        IWICImagingFactory *factory = nullptr;
        HRESULT result =
            CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWICImagingFactory, reinterpret_cast<void **>(&factory));
        if (FAILED(result))
            return result;
        IWICComponentInfo *component = nullptr;
        result = factory->CreateComponentInfo(CLSID_CutDecoder, &component);
        if (SUCCEEDED(result)) {
            result = component->QueryInterface(IID_IWICBitmapDecoderInfo,
                                               reinterpret_cast<void **>(info));
            component->Release();
        }
        factory->Release();
        return result;
    }
    // The palette is the frame's, not the file's.
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *) override
    {
        return WINCODEC_ERR_PALETTEUNAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader **reader) override
    {
        return unsupported(reader);
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource **preview) override
    {
        return unsupported(preview);
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext **, UINT *count) override
    {
        return noColourContexts(count);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **thumbnail) override
    {
        return noThumbnail(thumbnail);
    }
    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT *count) override
    {
        if (count == nullptr)
            return E_INVALIDARG;
        AcquireSRWLockShared(&lock_);
        const bool ready = picture_ != nullptr;
        ReleaseSRWLockShared(&lock_);
        *count = ready ? 1 : 0;
        return ready ? S_OK : WINCODEC_ERR_NOTINITIALIZED;
    }
    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode **frame) override
    {
        if (frame == nullptr)
            return E_INVALIDARG;
        *frame = nullptr;
        AcquireSRWLockShared(&lock_);
        HRESULT result = S_OK;
        if (picture_ == nullptr) {
            result = WINCODEC_ERR_NOTINITIALIZED;
        } else if (index != 0) {
            result = E_INVALIDARG;
        } else {
            *frame = new (std::nothrow) Frame(picture_);
            if (*frame == nullptr)
                result = E_OUTOFMEMORY;
        }
        ReleaseSRWLockShared(&lock_);
        return result;
    }

  private:
    ~Decoder() override
    {
        if (picture_ != nullptr)
            picture_->release();
    }

    SRWLOCK lock_;
    Picture *picture_ = nullptr;
};

} // namespace

HRESULT createCutDecoder(REFIID riid, void **object)
{
    Decoder *decoder = new (std::nothrow) Decoder;
    if (decoder == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT result = decoder->QueryInterface(riid, object);
    decoder->Release();
    return result;
}
