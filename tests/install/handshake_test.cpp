// The start and stop handshake end to end: the product side in this process
// against `qorcfg serve` in a child process (or against the test itself
// acting as the service where an answer the reference service never gives
// is needed). The product side polls every few milliseconds through the
// test seam; the service looks at the store every 5 ms.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CM_api.h"
#include "QOR_api.h"
#include "install/handshake.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/store.h"
#include "tests/install/store_fixture.h"
#include "tests/support/child_process.h"

namespace qor::install {
namespace {

using std::chrono::milliseconds;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class Handshake : public test::StoreTest {
 protected:
  Handshake() {
    put("QORVersion", "1.0");
    testing::set_polling(milliseconds(10), 500);
  }
  ~Handshake() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->err();
    }
    testing::reset_polling();
  }

  void start_service(bool with_hook = false) {
    std::vector<std::string> args{"serve", "--interval", "5"};
    if (with_hook) {
      args.emplace_back("--hook");
      args.emplace_back(QOR_TEST_HOOK);
    } else {
      args.emplace_back("--accept-all");
    }
    service_ = std::make_unique<test::ChildProcess>(
        QORCFG_BINARY, args, test::ChildOptions::with_env({"QOR_TEST_HOOK_DIR=" + dir_.path()}));
    ASSERT_TRUE(service_->started());
  }

  [[nodiscard]] std::string text(const char* name) const {
    return value_of(name).value_or("<none>");
  }
  [[nodiscard]] std::string hook_log() const { return test::read_file(dir_ / "hook.log"); }

  std::unique_ptr<test::ChildProcess> service_;
};

TEST_F(Handshake, StartAndStopAnsweredByTheService) {
  start_service();
  ASSERT_EQ(QOR_startProduct("prodA", "/opt/a", "1.0"), 0);
  EXPECT_EQ(text("ProductInfo"), "\tprodA;CM;1.0;CM;/opt/a");  // no list yet: the record is all
  EXPECT_EQ(text("AddProduct"), "");
  EXPECT_EQ(text("AddProductResult"), "");
  std::uint32_t changed = 0;  // the service is told that the list changed
  EXPECT_TRUE(env::hive::read_dword(env::hive::kProductKey, "ProductInfoChanged", changed));
  EXPECT_EQ(changed, 1u);

  ASSERT_EQ(QOR_startProduct("prodB", "/opt/b", "2"), 0);
  ASSERT_EQ(QOR_startProduct("prodA", "/opt/a2", "1.1"), 0);  // replaced in its place
  EXPECT_EQ(text("ProductInfo"), "\tprodA;CM;1.1;CM;/opt/a2\tprodB;CM;2;CM;/opt/b");

  ASSERT_EQ(QOR_stopProduct("prodA"), 0);
  EXPECT_EQ(text("ProductInfo"), "\tprodB;CM;2;CM;/opt/b");
  EXPECT_EQ(text("RemoveProduct"), "");
  EXPECT_EQ(text("RemoveProductResult"), "");
  EXPECT_NE(service_->err().find("AddProduct \"prodB\": taken up"), std::string::npos);
}

TEST_F(Handshake, TheHookDecides) {
  test::write_file(dir_ / "hook_refuse", "license expired\nsecond line\n");
  start_service(true);
  const Outcome refused = start_product("prodA", "/opt/a", "1.0");
  EXPECT_EQ(refused.code.value(), -1);
  EXPECT_EQ(refused.answer, "refused: license expired");
  EXPECT_EQ(text("AddProductResult"), "refused: license expired");  // left as answered
  EXPECT_EQ(text("ProductInfo"), "\tprodA;CM;1.0;CM;/opt/a");       // not undone

  // Words the store cannot hold as they are still reach the product as a
  // refusal, their control characters replaced.
  test::write_file(dir_ / "hook_refuse", "bad\rkey\x01\tnow\r\n");
  const Outcome odd = start_product("prodC", "/opt/c", "1.0");
  EXPECT_EQ(odd.code.value(), -1);
  EXPECT_EQ(odd.answer, "refused: bad?key??now");

  std::filesystem::remove(dir_ / "hook_refuse");
  EXPECT_EQ(QOR_startProduct("prodB", "/b", "2"), 0);
  EXPECT_EQ(QOR_stopProduct("prodB"), 0);
  EXPECT_EQ(hook_log(),
            "AddProduct prodA\nAddProduct prodC\nAddProduct prodB\nRemoveProduct prodB\n");
}

TEST_F(Handshake, OnlyOkInCapitalsIsSuccess) {
  // The test plays the service and answers "ok".
  auto service = std::async(std::launch::async, [] {
    if (!eventually([] { return value_of("AddProduct") == "prodA"; })) return;
    QOR_setCfgData("AddProduct", "");
    QOR_setCfgData("AddProductResult", "ok");
  });
  const Outcome r = start_product("prodA", "/a", "1");
  service.get();
  EXPECT_EQ(r.code.value(), -1);
  EXPECT_EQ(r.answer, "ok");
  EXPECT_EQ(text("AddProductResult"), "ok");
}

TEST_F(Handshake, AnAbsentResultKeyIsNoAnswerYet) {
  // The test moves the product's clock itself: each poll sleeps until the
  // clock is advanced, so exactly three polls find no result key.
  env::testing::ManualClock clock;
  auto service = std::async(std::launch::async, [&] {
    if (!eventually([] { return value_of("AddProduct") == "prodA"; })) return false;
    // Take the result key out of the store file, as a service might.
    std::string kept;
    const std::string text = test::read_file(store_file());
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at + 1);
      if (line.rfind("AddProductResult=", 0) != 0) kept += line;
    }
    test::write_file(dir_ / "next.cfg", kept);
    std::filesystem::rename(dir_ / "next.cfg", store_file());
    for (long poll = 1; poll <= 3; ++poll) {
      if (!clock.wait_for_sleeps(poll)) return false;
      clock.advance(milliseconds(10));  // this poll reads: no key
    }
    if (!clock.wait_for_sleeps(4)) return false;  // the third read is done
    QOR_setCfgData("AddProduct", "");
    QOR_setCfgData("AddProductResult", "OK");
    clock.advance(milliseconds(10));
    return true;
  });
  EXPECT_EQ(QOR_startProduct("prodA", "/a", "1"), 0);
  EXPECT_TRUE(service.get());
  EXPECT_EQ(clock.sleeps(), 4);
}

TEST_F(Handshake, APendingRequestIsRefused) {
  testing::set_polling(milliseconds(1), 5);  // refused after the polls allowed
  put("AddProduct", "other");
  put("RemoveProduct", "other");
  put("ProductInfo", "\tprodA;CM;1;CM;/a");
  EXPECT_EQ(QOR_startProduct("prodB", "/b", "1"), -1);
  EXPECT_EQ(QOR_stopProduct("prodA"), -1);
  EXPECT_EQ(text("ProductInfo"), "\tprodA;CM;1;CM;/a");
  EXPECT_EQ(text("AddProduct"), "other");

  put("AddProduct", "");  // empty: nothing pending
  put("RemoveProduct", "");
  testing::set_polling(milliseconds(10), 500);
  start_service();
  EXPECT_EQ(QOR_startProduct("prodB", "/b", "1"), 0);
  EXPECT_EQ(QOR_stopProduct("prodA"), 0);
}

// Products that start at the same moment take turns: every record reaches
// the list, every request reaches the service, every start is answered; and
// so for their stops.
TEST_F(Handshake, ProductsStartingAtOnceAreAllRecordedAndAnswered) {
  start_service();
  constexpr int kProducts = 8;
  const auto name = [](int i) { return "prod" + std::to_string(i); };
  const auto all_at_once = [&](const std::function<int(const std::string&)>& call) {
    std::promise<void> go;
    const std::shared_future<void> ready = go.get_future().share();
    std::vector<std::future<int>> calls;
    for (int i = 0; i < kProducts; ++i)
      calls.push_back(std::async(std::launch::async, [&, ready, i] {
        ready.wait();
        return call(name(i));
      }));
    go.set_value();
    for (int i = 0; i < kProducts; ++i) EXPECT_EQ(calls[i].get(), 0) << name(i);
  };
  all_at_once([](const std::string& p) { return QOR_startProduct(p.c_str(), "/p", "1"); });
  const std::string list = text("ProductInfo");
  EXPECT_EQ(CM_queryProductNo(list.c_str()), kProducts) << list;
  for (int i = 0; i < kProducts; ++i) {
    EXPECT_NE(list.find("\t" + name(i) + ";CM;1;CM;/p"), std::string::npos) << name(i);
    EXPECT_NE(service_->err().find("AddProduct \"" + name(i) + "\": taken up"), std::string::npos)
        << name(i);
  }
  all_at_once([](const std::string& p) { return QOR_stopProduct(p.c_str()); });
  EXPECT_EQ(text("ProductInfo"), "");
  EXPECT_EQ(text("AddProduct"), "");
  EXPECT_EQ(text("RemoveProduct"), "");
}

TEST_F(Handshake, StopNeedsTheProductInTheList) {
  EXPECT_EQ(QOR_stopProduct("prodA"), QOR_ERR_PRODUCT_INFO);  // no list
  put("ProductInfo", "\tprodA;CM;1;CM;/a");
  EXPECT_EQ(QOR_stopProduct("prodB"), QOR_ERR_PRODUCT_INFO);
  EXPECT_EQ(text("ProductInfo"), "\tprodA;CM;1;CM;/a");
  EXPECT_EQ(text("RemoveProduct"), "<none>");
}

TEST_F(Handshake, VersionMissingIsNotStoreMissing) {
  test::write_file(store_file(), "Other=1\r\n");  // a store without "QORVersion"
  EXPECT_EQ(QOR_startProduct("prodA", "/a", "1"), -1);
  EXPECT_EQ(QOR_stopProduct("prodA"), -1);

  std::filesystem::remove(store_file());  // no store file at all, in a fresh process
  qor::store::testing::reset();
  EXPECT_EQ(QOR_startProduct("prodA", "/a", "1"), QOR_ERR_NOT_INSTALLED);
  EXPECT_EQ(QOR_stopProduct("prodA"), QOR_ERR_NOT_INSTALLED);
  EXPECT_FALSE(test::exists(store_file()));

  std::filesystem::remove(hive_path());  // no configuration directory either
  qor::store::testing::reset();
  EXPECT_EQ(QOR_startProduct("prodA", "/a", "1"), QOR_ERR_NOT_INSTALLED);
}

TEST_F(Handshake, NoAnswerTimesOutAfter120Polls) {
  testing::set_polling(milliseconds(1), kPollCount);
  int polls = 0;
  const Outcome r = start_product("prodA", "/a", "1", [&](int poll, int of) {
    EXPECT_EQ(poll, ++polls);
    EXPECT_EQ(of, 120);
  });
  EXPECT_EQ(r.code.value(), QOR_ERR_TIMEOUT);
  EXPECT_EQ(polls, 120);
  EXPECT_EQ(text("AddProduct"), "prodA");  // still pending: the next start is refused
  EXPECT_EQ(QOR_startProduct("prodB", "/b", "1"), -1);

  EXPECT_EQ(QOR_stopProduct("prodA"), QOR_ERR_TIMEOUT);
  EXPECT_EQ(text("RemoveProduct"), "prodA");
  EXPECT_EQ(text("ProductInfo"), "");  // the record is gone all the same
}

TEST_F(Handshake, IllegalArguments) {
  EXPECT_EQ(QOR_startProduct(nullptr, "a", "b"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_startProduct("p", nullptr, "b"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_startProduct("p", "a", nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_startProduct("", "a", "b"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_stopProduct(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_stopProduct(""), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(text("ProductInfo"), "<none>");
  EXPECT_EQ(text("AddProduct"), "<none>");
}

TEST_F(Handshake, AListThatWouldNotFitIsRefusedAtTheAdd) {
  testing::set_polling(milliseconds(1), 1);
  const std::string list = "\tA;CM;1;CM;" + std::string(990, 'x');  // 1001 characters
  put("ProductInfo", list);
  // "\tprodB;CM;1;CM;" and 8 more: 1024 characters in all.
  EXPECT_EQ(QOR_startProduct("prodB", std::string(8, 'y').c_str(), "1"), -1);
  EXPECT_EQ(text("ProductInfo"), list);
  EXPECT_EQ(text("AddProduct"), "<none>");
  EXPECT_EQ(QOR_startProduct("prodB", std::string(3000, 'y').c_str(), "1"), -1);

  // One character less fits exactly.
  EXPECT_EQ(QOR_startProduct("prodB", std::string(7, 'y').c_str(), "1"), QOR_ERR_TIMEOUT);
  EXPECT_EQ(text("ProductInfo").size(), 1023u);
}

TEST_F(Handshake, ARequestArrivingWhileTheServiceWorksIsServedNext) {
  test::write_file(dir_ / "hook_sleep", "0.4");
  put("ProductInfo", "\tprodB;CM;1;CM;/b");
  start_service(true);
  auto start = std::async(std::launch::async, [] { return QOR_startProduct("prodA", "/a", "1"); });
  ASSERT_TRUE(eventually([this] { return hook_log() == "AddProduct prodA\n"; }));
  EXPECT_EQ(QOR_stopProduct("prodB"), 0);
  EXPECT_EQ(start.get(), 0);
  EXPECT_EQ(hook_log(), "AddProduct prodA\nRemoveProduct prodB\n");
}

TEST_F(Handshake, AServiceThatStopsStillAnswersWhatItTookUp) {
  test::write_file(dir_ / "hook_sleep", "30");
  start_service(true);
  auto start = std::async(std::launch::async, [] { return start_product("prodA", "/a", "1"); });
  ASSERT_TRUE(eventually([this] { return hook_log() == "AddProduct prodA\n"; }));
  EXPECT_EQ(service_->stop(), 0);
  const Outcome r = start.get();
  EXPECT_EQ(r.code.value(), -1);
  EXPECT_EQ(r.answer, "refused: service stopping");
  service_.reset();
}

}  // namespace
}  // namespace qor::install

namespace qor::install {
namespace {

// With the error log on, each failing step leaves its own message under the
// second module's source name.
class HandshakeLog : public Handshake {
 protected:
  HandshakeLog() { enable_log(); }
};

TEST_F(HandshakeLog, EachFailureHasItsMessage) {
  testing::set_polling(milliseconds(1), 2);
  EXPECT_EQ(QOR_stopProduct("prodA"), QOR_ERR_PRODUCT_INFO);
  EXPECT_EQ(QOR_startProduct(nullptr, "a", "b"), QOR_ERR_ILLEGAL_PARAMETERS);
  put("ProductInfo", "\tprodA;CM;1;CM;/a");
  EXPECT_EQ(QOR_stopProduct("prodB"), QOR_ERR_PRODUCT_INFO);
  EXPECT_EQ(QOR_startProduct("prodA", std::string(1100, 'x').c_str(), "1"), -1);
  EXPECT_EQ(QOR_startProduct("prodA", "/a", "1"), QOR_ERR_TIMEOUT);
  EXPECT_EQ(QOR_startProduct("prodB", "/b", "1"), -1);
  EXPECT_EQ(QOR_stopProduct("prodA"), QOR_ERR_TIMEOUT);
  EXPECT_EQ(QOR_stopProduct("prodA"), -1);
  put("QORVersion", std::string(1024, '9'));  // too long for the 1024-byte buffer
  EXPECT_EQ(QOR_startProduct("prodA", "/a", "1"), -1);

  for (const char* record :
       {"Illegal parameters", "QOR_getCfgData() failed!:ProductInfo", "CM_removeProductInfo!:prodB",
        "CM_addProductInfo!:prodA", "Start porduct timeout expired:prodA",
        "Another product is starting!:prodA", "Stop porduct timeout expired:prodA",
        "Another product is removing!:prodA", "Can't read QOR version info from QOR cfg"})
    EXPECT_TRUE(logged(record, "QOR_configL2")) << record;
}

}  // namespace
}  // namespace qor::install
