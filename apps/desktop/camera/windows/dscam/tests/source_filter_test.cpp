// The source filter and its pin against a real sender (the built library's exports): formats,
// the pin's category and pacing, and the frames it delivers while the sender lives and after
// it went away.
#include "source_filter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dscam_library.hpp"

namespace dscam {
namespace {

namespace media = tolvera::media;
namespace com = tolvera::com;

struct FilterRef {
  DsCam* filter = new DsCam();
  ~FilterRef() { filter->Release(); }
  DsCam* operator->() const { return filter; }
};

struct TypeRef {
  media::AM_MEDIA_TYPE* type = nullptr;
  ~TypeRef() { media::DeleteMediaType(type); }
  const media::VIDEOINFOHEADER& format() const {
    return *reinterpret_cast<const media::VIDEOINFOHEADER*>(type->pbFormat);
  }
};

TEST(SourceFilter, WithoutASenderThereIsNoFormat) {
  FilterRef f;
  EXPECT_FALSE(f->valid());
  media::AM_MEDIA_TYPE* type = nullptr;
  uint8_t caps[128];
  int count = 0, size = 0;
  media::AM_MEDIA_TYPE given{};
  EXPECT_EQ(f->GetFormat(&type), com::E_FAIL);
  EXPECT_EQ(f->GetStreamCaps(0, &type, caps), com::E_FAIL);
  EXPECT_EQ(f->GetNumberOfCapabilities(&count, &size), com::E_FAIL);
  EXPECT_EQ(f->SetFormat(&given), com::E_FAIL);
  EXPECT_EQ(f->pin().GetMediaType(&given), com::E_FAIL);
  EXPECT_EQ(type, nullptr);
  // Null pointers are refused first.
  EXPECT_EQ(f->GetFormat(nullptr), com::E_POINTER);
  EXPECT_EQ(f->GetStreamCaps(0, nullptr, caps), com::E_POINTER);
  EXPECT_EQ(f->GetStreamCaps(0, &type, nullptr), com::E_POINTER);
  EXPECT_EQ(f->GetNumberOfCapabilities(nullptr, &size), com::E_POINTER);
  EXPECT_EQ(f->SetFormat(nullptr), com::E_POINTER);
  EXPECT_EQ(f->pin().GetMediaType(nullptr), com::E_POINTER);
  EXPECT_EQ(f->pin().FillBuffer(nullptr), com::E_POINTER);
  // Its samples stay black.
  media::MemorySample sample(64);
  EXPECT_EQ(f->pin().FillBuffer(&sample), com::S_OK);
  EXPECT_EQ(sample.bytes, std::vector<uint8_t>(64, 0));
}

TEST(SourceFilter, FormatOfA720pSender) {
  Library lib;
  void* camera = lib.create(1280, 720, 30);
  ASSERT_NE(camera, nullptr);
  {
    FilterRef f;
    ASSERT_TRUE(f->valid());
    TypeRef got;
    ASSERT_EQ(f->GetFormat(&got.type), com::S_OK);
    EXPECT_EQ(got.type->majortype, media::MEDIATYPE_Video);
    EXPECT_EQ(got.type->subtype, media::MEDIASUBTYPE_RGB24);
    EXPECT_EQ(got.type->formattype, media::FORMAT_VideoInfo);
    EXPECT_EQ(got.type->cbFormat, 88u);
    EXPECT_EQ(got.type->lSampleSize, 2764800u);
    EXPECT_EQ(got.format().bmiHeader.biHeight, 720);
    EXPECT_EQ(got.format().bmiHeader.biWidth, 1280);
    EXPECT_EQ(got.format().bmiHeader.biSizeImage, 2764800u);
    EXPECT_EQ(got.format().AvgTimePerFrame, 333333);
    EXPECT_EQ(got.format().dwBitRate, 663552000u);

    TypeRef capped;
    media::VIDEO_STREAM_CONFIG_CAPS caps;
    EXPECT_EQ(f->GetStreamCaps(1, &capped.type, reinterpret_cast<uint8_t*>(&caps)), com::S_FALSE);
    ASSERT_EQ(f->GetStreamCaps(0, &capped.type, reinterpret_cast<uint8_t*>(&caps)), com::S_OK);
    EXPECT_EQ(caps.MaxOutputSize.cx, 1280);
    EXPECT_EQ(caps.MinFrameInterval, 333333);
    EXPECT_EQ(caps.MaxBitsPerSecond, 663552000);
    int count = 0, size = 0;
    EXPECT_EQ(f->pin().GetNumberOfCapabilities(&count, &size), com::S_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 128);

    // SetFormat accepts only its own format and never changes it.
    struct Case {
      const char* name;
      int32_t height;
      media::GUID formattype;
      uint32_t cb;
      com::HRESULT answer;
    } cases[] = {{"same", 720, media::FORMAT_VideoInfo, 88, com::S_OK},
                 {"top-down", -720, media::FORMAT_VideoInfo, 88, com::E_FAIL},
                 {"not a format block", -720, com::GUID_NULL, 88, com::S_OK},
                 {"short block", 720, media::FORMAT_VideoInfo, 40, com::E_FAIL}};
    for (const Case& c : cases) {
      TypeRef asked;
      ASSERT_EQ(f->GetFormat(&asked.type), com::S_OK);
      reinterpret_cast<media::VIDEOINFOHEADER*>(asked.type->pbFormat)->bmiHeader.biHeight =
          c.height;
      asked.type->formattype = c.formattype;
      asked.type->cbFormat = c.cb;
      EXPECT_EQ(f->SetFormat(asked.type), c.answer) << c.name;
    }
    TypeRef after;
    ASSERT_EQ(f->GetFormat(&after.type), com::S_OK);
    EXPECT_EQ(after.format().bmiHeader.biHeight, 720);

    media::MemoryAllocator small(2764799), enough;
    media::ALLOCATOR_PROPERTIES request{};
    EXPECT_EQ(f->pin().DecideBufferSize(&small, &request), com::E_FAIL);
    EXPECT_EQ(f->pin().DecideBufferSize(&enough, &request), com::S_OK);
    EXPECT_EQ(enough.asked.cBuffers, 1);
    EXPECT_EQ(enough.asked.cbBuffer, 2764800);
  }
  lib.remove(camera);
}

TEST(SourceFilter, PinCategoryAndQuality) {
  FilterRef f;
  DsCamStream& pin = f->pin();
  com::GUID category{};
  uint32_t returned = 0;
  EXPECT_EQ(pin.Get(media::AMPROPSETID_Pin, media::AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                    16, &returned),
            com::S_OK);
  EXPECT_EQ(category, media::PIN_CATEGORY_CAPTURE);
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(pin.Get(media::AMPROPSETID_Pin, 0, nullptr, 0, &category, 15, nullptr),
            com::E_UNEXPECTED);
  EXPECT_EQ(pin.Get(media::AMPROPSETID_Pin, 0, nullptr, 0, nullptr, 0, nullptr), com::E_POINTER);
  EXPECT_EQ(pin.Get(media::AMPROPSETID_Pin, 1, nullptr, 0, &category, 16, nullptr),
            media::E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(pin.Get(com::GUID_NULL, 0, nullptr, 0, &category, 16, nullptr),
            media::E_PROP_SET_UNSUPPORTED);
  uint32_t support = 0;
  EXPECT_EQ(pin.QuerySupported(media::AMPROPSETID_Pin, 0, &support), com::S_OK);
  EXPECT_EQ(support, media::KSPROPERTY_SUPPORT_GET);
  EXPECT_EQ(pin.Set(media::AMPROPSETID_Pin, 0, nullptr, 0, nullptr, 0), com::E_NOTIMPL);

  // No sender: the rate counts as 60, so 17 ms; then the quality messages.
  pin.OnThreadCreate();
  EXPECT_EQ(pin.interval_ms(), 17);
  struct Step {
    int32_t proportion;
    int interval;
  } steps[] = {{500, 34}, {2000, 17}, {0, 1000}, {1000000, 1}};
  for (const Step& s : steps) {
    pin.Notify({0, s.proportion, 0, 0});
    EXPECT_EQ(pin.interval_ms(), s.interval) << s.proportion;
  }
}

TEST(SourceFilter, FramesArriveBottomUpAndDarkenWhenTheSenderGoes) {
  Library lib;
  void* camera = lib.create(1280, 720, 30);
  ASSERT_NE(camera, nullptr);
  FilterRef f;
  DsCamStream& pin = f->pin();
  pin.OnThreadCreate();
  EXPECT_EQ(pin.interval_ms(), 33);
  pin.Notify({0, 1000, 5000, 0});  // late: the next sample starts later
  std::vector<uint8_t> frame(1280 * 720 * 3, 0x80);
  for (size_t i = 0; i < 1280 * 3; i += 3) frame[i] = 0, frame[i + 1] = 0, frame[i + 2] = 255;
  lib.send(camera, frame.data());
  media::MemorySample live(2764800);
  ASSERT_EQ(pin.FillBuffer(&live), com::S_OK);
  const size_t last_row = size_t{719} * 3840;
  EXPECT_EQ(live.bytes[last_row + 2], 255);  // the red top row comes last
  EXPECT_EQ(live.bytes[last_row + 1], 0);
  EXPECT_EQ(live.bytes[0], 0x80);
  EXPECT_EQ(live.start, 5000);
  EXPECT_EQ(live.end, 5000 + 330000);
  EXPECT_TRUE(live.sync_point);

  lib.remove(camera);
  media::MemorySample dark(2764800);
  ASSERT_EQ(pin.FillBuffer(&dark), com::S_OK);
  for (size_t i = 0; i < dark.bytes.size(); i += 997) {
    ASSERT_EQ(dark.bytes[i], live.bytes[i] >> 2) << i;
  }
  EXPECT_EQ(dark.start, live.end);
  // Later samples repeat it; the buffer was let go, so a new sender can start.
  media::MemorySample again(2764800);
  ASSERT_EQ(pin.FillBuffer(&again), com::S_OK);
  EXPECT_EQ(again.bytes, dark.bytes);
  EXPECT_EQ(again.start, dark.end);
  // A sender of another size is not taken up: its rows would be packed into the wrong width.
  void* other = lib.create(640, 480, 30);
  ASSERT_NE(other, nullptr);
  std::vector<uint8_t> small(640 * 480 * 3, 0x22);
  lib.send(other, small.data());
  media::MemorySample still(2764800);
  ASSERT_EQ(pin.FillBuffer(&still), com::S_OK);
  EXPECT_EQ(still.bytes, dark.bytes);
  lib.remove(other);
  camera = lib.create(1280, 720, 30);
  ASSERT_NE(camera, nullptr);
  std::fill(frame.begin(), frame.end(), 0x11);
  lib.send(camera, frame.data());
  media::MemorySample back(2764800);
  pin.FillBuffer(&back);  // adopts the new sender
  EXPECT_EQ(back.bytes[0], 0x11);
  lib.remove(camera);
}

}  // namespace
}  // namespace dscam
