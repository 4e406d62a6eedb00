// The media source and its stream, driven as the host drives them: formats, starts and stops
// with their events, samples from the ring or the idle card, and shutdown.
#include <gtest/gtest.h>

#include "media_source.hpp"
#include "ring_fixture.hpp"

namespace qcam::test {
namespace {

namespace com = tolvera::com;
using namespace std::chrono_literals;

struct SourceRig : ReaderRig {
  ComPtr<MediaSource> source;
  SourceRig() {
    source = ComPtr<MediaSource>::adopt(new MediaSource(env()));
    EXPECT_EQ(source->RuntimeClassInitialize(nullptr), com::S_OK);
  }
  ~SourceRig() { source->Shutdown(); }

  ComPtr<mf::IMFPresentationDescriptor> descriptor() {
    ComPtr<mf::IMFPresentationDescriptor> pd;
    EXPECT_EQ(source->CreatePresentationDescriptor(pd.put()), com::S_OK);
    return pd;
  }
  // The stream's types, in offered order.
  std::vector<ComPtr<mf::IMFMediaType>> types() {
    auto pd = descriptor();
    bool selected = false;
    ComPtr<mf::IMFStreamDescriptor> sd;
    ComPtr<mf::IMFMediaTypeHandler> handler;
    pd->GetStreamDescriptorByIndex(0, &selected, sd.put());
    sd->GetMediaTypeHandler(handler.put());
    std::vector<ComPtr<mf::IMFMediaType>> out(3);
    for (uint32_t i = 0; i < 3; ++i) handler->GetMediaTypeByIndex(i, out[i].put());
    return out;
  }
  void choose(uint32_t index) {
    auto pd = descriptor();
    bool selected = false;
    ComPtr<mf::IMFStreamDescriptor> sd;
    ComPtr<mf::IMFMediaTypeHandler> handler;
    pd->GetStreamDescriptorByIndex(0, &selected, sd.put());
    sd->GetMediaTypeHandler(handler.put());
    ComPtr<mf::IMFMediaType> type;
    handler->GetMediaTypeByIndex(index, type.put());
    handler->SetCurrentMediaType(type.get());
  }
  // The events queued so far on a generator, as types.
  template <class G>
  std::vector<uint32_t> drain(G* generator,
                              std::vector<ComPtr<mf::IMFMediaEvent>>* kept = nullptr) {
    std::vector<uint32_t> types;
    ComPtr<mf::IMFMediaEvent> event;
    while (generator->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, event.put()) == com::S_OK) {
      uint32_t type = 0;
      event->GetType(&type);
      types.push_back(type);
      if (kept != nullptr) kept->push_back(event);
    }
    return types;
  }
  ComPtr<mf::IMFMediaStream2> start() {
    std::vector<ComPtr<mf::IMFMediaEvent>> events;
    auto pd = descriptor();
    EXPECT_EQ(source->Start(pd.get(), nullptr, nullptr), com::S_OK);
    drain(source.get(), &events);
    ComPtr<mf::IMFMediaStream2> stream;
    mf::PROPVARIANT value;
    events.at(0)->GetValue(&value);
    value.punkVal->QueryInterface(mf::iid::IMFMediaStream2, reinterpret_cast<void**>(stream.put()));
    return stream;
  }
};

TEST(MediaStream, OffersThreeFormats) {
  SourceRig rig;
  struct Want {
    com::GUID subtype;
    uint32_t w, h, size, bitrate, stride;
  } want[] = {{mf::MFVideoFormat_NV12, 1280, 720, 1382400, 331776000, 1280},
              {mf::MFVideoFormat_NV12, 640, 360, 345600, 82944000, 640},
              {mf::MFVideoFormat_RGB32, 1280, 720, 3686400, 884736000, 5120}};
  auto types = rig.types();
  for (size_t i = 0; i < 3; ++i) {
    com::GUID subtype{};
    uint32_t w = 0, h = 0, size = 0, bitrate = 0, stride = 0, matrix = 0;
    types[i]->GetGUID(mf::MF_MT_SUBTYPE, &subtype);
    mf::MFGetAttributeSize(types[i].get(), mf::MF_MT_FRAME_SIZE, &w, &h);
    types[i]->GetUINT32(mf::MF_MT_SAMPLE_SIZE, &size);
    types[i]->GetUINT32(mf::MF_MT_AVG_BITRATE, &bitrate);
    types[i]->GetUINT32(mf::MF_MT_DEFAULT_STRIDE, &stride);
    EXPECT_EQ(subtype, want[i].subtype) << i;
    EXPECT_EQ(w, want[i].w) << i;
    EXPECT_EQ(h, want[i].h) << i;
    EXPECT_EQ(size, want[i].size) << i;
    EXPECT_EQ(bitrate, want[i].bitrate) << i;
    EXPECT_EQ(stride, want[i].stride) << i;
    // Only the NV12 types carry the colour description.
    EXPECT_EQ(types[i]->GetUINT32(mf::MF_MT_YUV_MATRIX, &matrix) == com::S_OK, i < 2) << i;
  }
  ComPtr<mf::IMFAttributes> attributes;
  ASSERT_EQ(rig.source->GetStreamAttributes(0, attributes.put()), com::S_OK);
  uint32_t shared = 0;
  EXPECT_EQ(attributes->GetUINT32(mf::MF_DEVICESTREAM_FRAMESERVER_SHARED, &shared), com::S_OK);
  EXPECT_EQ(shared, 1u);
  EXPECT_EQ(rig.source->GetStreamAttributes(1, attributes.put()), mf::MF_E_INVALIDSTREAMNUMBER);
}

TEST(MediaSource, StartStopEventsInOrder) {
  SourceRig rig;
  auto pd = rig.descriptor();
  mf::PROPVARIANT position;
  position.vt = mf::PROPVARIANT::VT_I8;
  position.hVal = 42;
  ASSERT_EQ(rig.source->Start(pd.get(), &com::GUID_NULL, &position), com::S_OK);
  std::vector<ComPtr<mf::IMFMediaEvent>> events;
  EXPECT_EQ(rig.drain(rig.source.get(), &events),
            (std::vector<uint32_t>{mf::MENewStream, mf::MESourceStarted}));
  mf::PROPVARIANT got;
  events[1]->GetValue(&got);
  EXPECT_EQ(got.hVal, 42);
  ASSERT_EQ(rig.source->Stop(), com::S_OK);
  EXPECT_EQ(rig.drain(rig.source.get()), (std::vector<uint32_t>{mf::MESourceStopped}));
  ASSERT_EQ(rig.source->Start(pd.get(), nullptr, nullptr), com::S_OK);
  EXPECT_EQ(rig.drain(rig.source.get()),
            (std::vector<uint32_t>{mf::MEUpdatedStream, mf::MESourceStarted}));
  // Deselected: the stream stops and only the source's start is announced.
  pd->DeselectStream(0);
  ASSERT_EQ(rig.source->Start(pd.get(), nullptr, nullptr), com::S_OK);
  EXPECT_EQ(rig.drain(rig.source.get()), (std::vector<uint32_t>{mf::MESourceStarted}));
  bool selected = true;
  ComPtr<mf::IMFStreamDescriptor> sd;
  rig.descriptor()->GetStreamDescriptorByIndex(0, &selected, sd.put());
  EXPECT_FALSE(selected);

  com::GUID other = com::GUID_NULL;
  other.data1 = 7;
  EXPECT_EQ(rig.source->Start(pd.get(), &other, nullptr), mf::MF_E_UNSUPPORTED_TIME_FORMAT);
  EXPECT_EQ(rig.source->Start(nullptr, nullptr, nullptr), com::E_INVALIDARG);
  EXPECT_EQ(rig.source->Pause(), mf::MF_E_INVALID_STATE_TRANSITION);
  EXPECT_TRUE(rig.drain(rig.source.get()).empty());
}

TEST(MediaSource, StartRefusesOtherStreams) {
  SourceRig rig;
  auto types = rig.types();
  mf::IMFMediaType* raw[1] = {types[0].get()};
  ComPtr<mf::IMFStreamDescriptor> zero, one;
  mf::MFCreateStreamDescriptor(0, 1, raw, zero.put());
  mf::MFCreateStreamDescriptor(1, 1, raw, one.put());
  mf::IMFStreamDescriptor* two[2] = {zero.get(), one.get()};
  ComPtr<mf::IMFPresentationDescriptor> both, wrong;
  mf::MFCreatePresentationDescriptor(2, two, both.put());
  mf::MFCreatePresentationDescriptor(1, two + 1, wrong.put());
  wrong->SelectStream(0);
  EXPECT_EQ(rig.source->Start(both.get(), nullptr, nullptr), com::E_INVALIDARG);
  EXPECT_EQ(rig.source->Start(wrong.get(), nullptr, nullptr), mf::MF_E_INVALIDSTREAMNUMBER);
  EXPECT_TRUE(rig.drain(rig.source.get()).empty());
}

TEST(MediaStream, SamplesFollowStateAndFormat) {
  SourceRig rig;
  rig.choose(2);  // RGB32 1280 x 720
  RingView ring = rig.mappings->make(kGlobalName);
  auto stream = rig.start();
  ASSERT_TRUE(stream);
  EXPECT_EQ(ring.u32(kRequestFourcc), kFourccBgra);
  EXPECT_EQ(ring.u32(kRequestWidth), 1280u);
  EXPECT_EQ(ring.u32(kRequestRate), 3000u);
  rig.drain(stream.get());

  ASSERT_EQ(stream->RequestSample(nullptr), com::S_OK);
  rig.clock->advance(40ms);
  com::IUnknown* token = static_cast<mf::IMFMediaSourceEx*>(rig.source.get());
  ASSERT_EQ(stream->RequestSample(token), com::S_OK);
  std::vector<ComPtr<mf::IMFMediaEvent>> events;
  ASSERT_EQ(rig.drain(stream.get(), &events),
            (std::vector<uint32_t>{mf::MEMediaSample, mf::MEMediaSample}));
  int64_t times[2], duration = 0;
  for (int i = 0; i < 2; ++i) {
    mf::PROPVARIANT value;
    events[i]->GetValue(&value);
    ComPtr<mf::IMFSample> sample;
    value.punkVal->QueryInterface(mf::iid::IMFSample, reinterpret_cast<void**>(sample.put()));
    sample->GetSampleTime(&times[i]);
    sample->GetSampleDuration(&duration);
    EXPECT_EQ(duration, kFrameDuration100ns);
    ComPtr<mf::IMFMediaBuffer> buffer;
    sample->GetBufferByIndex(0, buffer.put());
    uint32_t length = 0;
    buffer->GetCurrentLength(&length);
    EXPECT_EQ(length, 3686400u);
    uint8_t* p = nullptr;
    buffer->Lock(&p, nullptr, nullptr);
    EXPECT_EQ(p[0], 15);  // the idle card's background
    buffer->Unlock();
    ComPtr<com::IUnknown> attached;
    EXPECT_EQ(sample->GetUnknown(mf::MFSampleExtension_Token, com::iid::IUnknown,
                                 reinterpret_cast<void**>(attached.put())) == com::S_OK,
              i == 1);
  }
  EXPECT_EQ(times[1] - times[0], 400000);

  // A size too large, odd or empty is refused and changes nothing.
  const std::pair<uint32_t, uint32_t> refused[] = {{1282, 720}, {1280, 722}, {1279, 720},
                                                   {1280, 719}, {0, 720},    {640, 0}};
  auto* ours = static_cast<MediaStream*>(stream.get());
  for (auto [w, h] : refused) {
    ComPtr<mf::IMFMediaType> odd;
    mf::MFCreateMediaType(odd.put());
    odd->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
    mf::MFSetAttributeSize(odd.get(), mf::MF_MT_FRAME_SIZE, w, h);
    EXPECT_EQ(ours->Start(odd.get(), {}), mf::MF_E_INVALIDMEDIATYPE) << w << "x" << h;
    EXPECT_TRUE(rig.drain(stream.get()).empty()) << w << "x" << h;
    EXPECT_EQ(ring.u32(kRequestFourcc), kFourccBgra) << w << "x" << h;
  }

  ASSERT_EQ(rig.source->Stop(), com::S_OK);
  EXPECT_EQ(stream->RequestSample(nullptr), mf::MF_E_MEDIA_SOURCE_WRONGSTATE);
  EXPECT_EQ(ring.u32(kRequestFourcc), 0u);
  EXPECT_EQ(rig.drain(stream.get()), (std::vector<uint32_t>{mf::MEStreamStopped}));
  EXPECT_EQ(stream->SetStreamState(mf::MF_STREAM_STATE_PAUSED), mf::MF_E_INVALID_STATE_TRANSITION);
  EXPECT_EQ(stream->SetStreamState(3), com::E_INVALIDARG);
  EXPECT_EQ(stream->SetStreamState(mf::MF_STREAM_STATE_RUNNING), com::S_OK);
  EXPECT_EQ(ring.u32(kRequestFourcc), kFourccBgra);  // resumes with the kept format
  EXPECT_EQ(stream->RequestSample(nullptr), com::S_OK);
}

TEST(MediaStream, NoSampleBeforeAFormatAndNothingAfterShutdown) {
  SourceRig rig;
  auto stream = rig.start();
  ASSERT_TRUE(stream);
  rig.source->Stop();
  EXPECT_EQ(rig.source->Shutdown(), com::S_OK);
  EXPECT_EQ(rig.source->Shutdown(), mf::MF_E_SHUTDOWN);
  mf::IMFMediaEvent* event = nullptr;
  EXPECT_EQ(rig.source->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, &event), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(rig.source->Pause(), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream->RequestSample(nullptr), mf::MF_E_SHUTDOWN);
  mf::IMFMediaSource* parent = nullptr;
  EXPECT_EQ(stream->GetMediaSource(&parent), mf::MF_E_SHUTDOWN);
  int records = 0;
  for (const auto& line : rig.lines)
    records += line.find("CheckShutdown() -> 0xC00D3E85") != std::string::npos;
  EXPECT_EQ(records, 2);  // Pause and RequestSample log it; GetEvent and a second Shutdown do not
  void* service = reinterpret_cast<void*>(1);
  EXPECT_EQ(rig.source->GetService(com::GUID_NULL, com::iid::IUnknown, &service),
            mf::MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(service, nullptr);

  // A stream set running without ever being started has no format.
  ReaderRig bare;
  auto lone = ComPtr<MediaStream>::adopt(new MediaStream(bare.env()));
  ASSERT_EQ(lone->RuntimeClassInitialize(nullptr), com::S_OK);
  EXPECT_EQ(lone->RequestSample(nullptr), mf::MF_E_MEDIA_SOURCE_WRONGSTATE);
  EXPECT_EQ(lone->SetStreamState(mf::MF_STREAM_STATE_RUNNING), com::S_OK);
  uint32_t state = 0;
  EXPECT_EQ(lone->GetStreamState(&state), com::S_OK);
  EXPECT_EQ(state, mf::MF_STREAM_STATE_RUNNING);
  EXPECT_EQ(lone->RequestSample(nullptr), mf::MF_E_MEDIA_SOURCE_WRONGSTATE);
  lone->Shutdown();
}

}  // namespace
}  // namespace qcam::test
