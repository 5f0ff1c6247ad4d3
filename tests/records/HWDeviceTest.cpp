// The process-wide hardware-device list, with a fake device factory (no GPU
// needed) and one real creation failure of FFmpeg's own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AVUtilStubs.h"
#include "FFmpegHW.h"
#include "RecordsSupport.h"

namespace quillon {
namespace {

struct Call {
  AVHWDeviceType type;
  std::string device;   // "<nil>" when none
  std::string options;  // "k=v,k2=v2"
  const uint8_t *src;   // the source context's data, for a derivation
};

std::mutex g_calls_lock;
std::vector<Call> g_calls;
int g_fail_with = 0;

std::string DictText(const AVDictionary *d) {
  std::string s;
  const AVDictionaryEntry *e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
    if (!s.empty()) s += ',';
    s += std::string(e->key) + "=" + e->value;
  }
  return s;
}

int FakeCreate(AVBufferRef **ref, AVHWDeviceType type, const char *device, AVDictionary *opts, int) {
  {
    std::lock_guard<std::mutex> guard(g_calls_lock);
    g_calls.push_back({type, device ? device : "<nil>", DictText(opts), nullptr});
  }
  if (g_fail_with) return g_fail_with;
  *ref = av_buffer_allocz(16);
  return *ref ? 0 : AVERROR(ENOMEM);
}

int FakeDerive(AVBufferRef **ref, AVHWDeviceType type, AVBufferRef *src, int) {
  {
    std::lock_guard<std::mutex> guard(g_calls_lock);
    g_calls.push_back({type, "<derived>", "", src ? src->data : nullptr});
  }
  *ref = av_buffer_allocz(16);
  return *ref ? 0 : AVERROR(ENOMEM);
}

class HWDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    qrec::LoadFFmpeg();
    hw_device_free_all();
    hw_device_set_factory({FakeCreate, FakeDerive});
    g_calls.clear();
    g_fail_with = 0;
    cuda_ = av_hwdevice_find_type_by_name("cuda");
    vaapi_ = av_hwdevice_find_type_by_name("vaapi");
    ASSERT_NE(cuda_, AV_HWDEVICE_TYPE_NONE);
    ASSERT_NE(vaapi_, AV_HWDEVICE_TYPE_NONE);
  }
  void TearDown() override {
    hw_device_free_all();
    hw_device_set_factory({});
  }
  // The name of the listed device of that name, "" when none.
  static std::string Listed(const char *name) {
    PHWDevice d = hw_device_get_by_name(name);
    std::string s = d ? d->name : "";
    hw_device_unref(&d);
    return s;
  }

  AVHWDeviceType cuda_{}, vaapi_{};
  qrec::LogCapture log_;
};

TEST_F(HWDevices, AutomaticNamesCountUpAndTypeLookupNeedsExactlyOne) {
  PHWDevice first = nullptr;
  ASSERT_EQ(hw_device_init_from_string("vaapi", &first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "vaapi0");
  EXPECT_EQ(first->type_, vaapi_);

  PHWDevice one = hw_device_get_by_type(vaapi_);
  EXPECT_EQ(one, first);
  hw_device_unref(&one);
  EXPECT_EQ(one, nullptr);

  ASSERT_EQ(hw_device_init_from_string("vaapi", nullptr), 0);
  EXPECT_EQ(Listed("vaapi1"), "vaapi1");
  EXPECT_EQ(hw_device_get_by_type(vaapi_), nullptr);  // two of them
  EXPECT_EQ(hw_device_get_by_type(cuda_), nullptr);   // none

  // A freed number is used again.
  hw_device_unref(&first);
  hw_device_free_all();
  ASSERT_EQ(hw_device_init_from_type(cuda_, "1", nullptr), 0);
  EXPECT_EQ(Listed("cuda0"), "cuda0");
  EXPECT_EQ(g_calls.back().device, "1");
}

TEST_F(HWDevices, DeviceStringAndOptionForms) {
  struct Case {
    const char *arg;
    const char *name;  // the listed name
    const char *device;
    const char *options;
  } cases[] = {
      {"cuda", "cuda0", "<nil>", ""},
      {"cuda=gpu:1,primary_ctx=1", "gpu", "1", "primary_ctx=1"},
      {"cuda:0", "cuda1", "0", ""},
      {"cuda:", "cuda2", "<nil>", ""},
      {"cuda:,a=1,b=2", "cuda3", "<nil>", "a=1,b=2"},
      {"cuda,primary_ctx=1", "cuda4", "<nil>", "primary_ctx=1"},
      {"cuda=x,primary_ctx=1", "x,primary_ctx=1", "<nil>", ""},
      {"cuda=a=b", "a=b", "<nil>", ""},
      {"cuda=dev:/dev/dri/renderD128", "dev", "/dev/dri/renderD128", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    g_calls.clear();
    PHWDevice dev = nullptr;
    ASSERT_EQ(hw_device_init_from_string(c.arg, &dev), 0);
    EXPECT_STREQ(dev->name, c.name);
    EXPECT_EQ(dev->type_, cuda_);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].type, cuda_);
    EXPECT_EQ(g_calls[0].device, c.device);
    EXPECT_EQ(g_calls[0].options, c.options);
    hw_device_unref(&dev);
  }
  EXPECT_TRUE(log_.Texts(AV_LOG_ERROR).empty());
}

TEST_F(HWDevices, DerivationFromAListedDevice) {
  PHWDevice gpu = nullptr;
  ASSERT_EQ(hw_device_init_from_string("cuda=gpu", &gpu), 0);
  PHWDevice q = nullptr;
  ASSERT_EQ(hw_device_init_from_string("vaapi=q@gpu", &q), 0);
  EXPECT_STREQ(q->name, "q");
  EXPECT_EQ(q->type_, vaapi_);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].device, "<derived>");
  ASSERT_NE(g_calls[1].src, nullptr);
  EXPECT_EQ(g_calls[1].src, gpu->device_ref->data);  // a reference to gpu's context
  ASSERT_EQ(hw_device_init_from_string("vaapi@gpu", nullptr), 0);
  EXPECT_EQ(Listed("vaapi0"), "vaapi0");
  hw_device_unref(&gpu);
  hw_device_unref(&q);
}

TEST_F(HWDevices, MalformedDeviceStrings) {
  ASSERT_EQ(hw_device_init_from_string("cuda=gpu", nullptr), 0);
  struct Case {
    const char *arg;
    const char *reason;
  } cases[] = {
      {"nosuchtype", "unknown device type"},
      {"", "unknown device type"},
      {"nosuchtype=gpu:0", "unknown device type"},
      {"cuda=gpu", "named device already exists"},
      {"vaapi=gpu:1", "named device already exists"},
      {"vaapi=q@nothere", "invalid source device name"},
      {"vaapi@", "invalid source device name"},
      {"cuda:0,novalue", "failed to parse options"},
      {"cuda,novalue", "failed to parse options"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    qrec::LogCapture log;
    PHWDevice dev = nullptr;
    EXPECT_EQ(hw_device_init_from_string(c.arg, &dev), AVERROR(EINVAL));
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(log.Texts(AV_LOG_ERROR),
              std::vector<std::string>{std::string("Invalid device specification \"") + c.arg +
                                       "\": " + c.reason + "\n"});
  }
  EXPECT_EQ(g_calls.size(), 1u);  // nothing was created for a malformed string
  EXPECT_EQ(hw_device_get_by_type(vaapi_), nullptr);
}

TEST_F(HWDevices, CreationFailureIsReportedAndNothingListed) {
  g_fail_with = AVERROR(ENODEV);
  EXPECT_EQ(hw_device_init_from_string("cuda=gpu:0", nullptr), AVERROR(ENODEV));
  EXPECT_EQ(hw_device_init_from_type(cuda_, nullptr, nullptr), AVERROR(ENODEV));
  const std::string line = "Device creation failed: " + std::to_string(AVERROR(ENODEV)) + ".\n";
  EXPECT_EQ(log_.Texts(AV_LOG_ERROR), (std::vector<std::string>{line, line}));
  EXPECT_EQ(Listed("gpu"), "");
  EXPECT_EQ(Listed("cuda0"), "");
}

TEST_F(HWDevices, RealFactoryFailsForATypeThisBuildLacks) {
  hw_device_set_factory({});
  // The FFmpeg build has no CUDA support: FFmpeg cannot allocate the context.
  EXPECT_EQ(hw_device_init_from_string("cuda", nullptr), AVERROR(ENOMEM));
  EXPECT_EQ(log_.Texts(AV_LOG_ERROR), std::vector<std::string>{"Device creation failed: -12.\n"});
  EXPECT_EQ(hw_device_get_by_type(cuda_), nullptr);
}

TEST_F(HWDevices, DeviceForFilters) {
  EXPECT_EQ(hw_device_for_filter(nullptr), nullptr);

  PHWDevice a = nullptr;
  ASSERT_EQ(hw_device_init_from_string("cuda=a", &a), 0);
  AVBufferRef *ref = hw_device_for_filter(nullptr);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->data, a->device_ref->data);
  av_buffer_unref(&ref);
  EXPECT_TRUE(log_.Texts(AV_LOG_WARNING).empty());

  ASSERT_EQ(hw_device_init_from_string("vaapi=b", nullptr), 0);
  ref = hw_device_for_filter(nullptr);  // the last listed, with a warning
  PHWDevice b = hw_device_get_by_name("b");
  EXPECT_EQ(ref->data, b->device_ref->data);
  av_buffer_unref(&ref);
  EXPECT_EQ(log_.Texts(AV_LOG_WARNING),
            std::vector<std::string>{
                "There are 2 hardware devices. device b of type vaapi is picked for filters by "
                "default. Set hardware device explicitly with the filter_hw_device option if "
                "device b is not usable for filters.\n"});

  ref = hw_device_for_filter(a);  // the chosen one wins
  EXPECT_EQ(ref->data, a->device_ref->data);
  av_buffer_unref(&ref);
  hw_device_unref(&a);
  hw_device_unref(&b);
}

TEST_F(HWDevices, AHeldDeviceOutlivesAnotherTasksCleanUp) {
  PHWDevice held = nullptr;
  ASSERT_EQ(hw_device_init_from_string("cuda=gpu:0", &held), 0);
  hw_device_free_all();  // another task's clean-up
  EXPECT_EQ(Listed("gpu"), "");
  // Still valid for its holder (a use-after-free shows under the sanitizers).
  EXPECT_STREQ(held->name, "gpu");
  AVBufferRef *ref = hw_device_for_filter(held);
  ASSERT_NE(ref, nullptr);
  av_buffer_unref(&ref);
  // The name is free to list again while the old record lives.
  ASSERT_EQ(hw_device_init_from_string("cuda=gpu:1", nullptr), 0);
  hw_device_unref(&held);
  EXPECT_EQ(Listed("gpu"), "gpu");
}

TEST_F(HWDevices, ConcurrentCreationGivesUniqueNames) {
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; n++) {
        if (hw_device_init_from_string("cuda", nullptr) != 0) failures++;
        PHWDevice d = hw_device_get_by_name(("cuda" + std::to_string(t * kEach + n)).c_str());
        hw_device_unref(&d);
        if (n % 10 == 9 && t == 0) {
          AVBufferRef *r = hw_device_for_filter(nullptr);
          av_buffer_unref(&r);
        }
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> names;
  for (int i = 0; i < kThreads * kEach; i++) names.insert(Listed(("cuda" + std::to_string(i)).c_str()));
  EXPECT_EQ(names.size(), size_t{kThreads * kEach});
  EXPECT_EQ(names.count(""), 0u);
}

}  // namespace
}  // namespace quillon
