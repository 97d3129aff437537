// Cost of the list codecs on lists from 64 to about 1,000 characters: add,
// query and remove of the last element, which walk the whole list. Each
// benchmark reports its fitted complexity in the list's length and the heap
// allocations per call (counted by the replaced operator new below), which
// should be none: results are built in fixed buffers.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "CM_api.h"
#include "MR_api.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements below pair malloc with free; GCC cannot see that the
// standard new and delete it inlines are these, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Buffer = std::array<char, 1024>;

// Copies `text` into a caller buffer.
Buffer buffer_of(const std::string& text) {
  Buffer b{};
  std::memcpy(b.data(), text.c_str(), text.size() + 1);
  return b;
}

// A bar list of "hostNNN:25" elements of about `length` characters.
std::string address_list(std::size_t length) {
  std::string list;
  for (int i = 0; list.size() + 12 < length; ++i)
    list += (list.empty() ? "host" : "|host") + std::to_string(i) + ":25";
  return list;
}

// A product list of "\tprodNNN;CM;1.0;CM;/opt/p" records of about `length` characters.
std::string product_list(std::size_t length) {
  std::string list;
  for (int i = 0; list.size() + 40 < length; ++i)
    list += "\tprod" + std::to_string(i) + ";CM;1.0;CM;/opt/p";
  return list;
}

// Runs `op` on a list of state.range(0) characters and reports the
// allocations per call and the length for the complexity fit.
template <class Op>
void run(benchmark::State& state, const std::string& text, Op op) {
  Buffer list = buffer_of(text);
  const long before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(list.data()));
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetComplexityN(static_cast<benchmark::IterationCount>(text.size()));
}

void BM_AddrAddThenRemove(benchmark::State& state) {
  run(state, address_list(static_cast<std::size_t>(state.range(0))), [](char* list) {
    return MR_addAddrToHost("newhost", 25, list) + MR_removeAddrFromHost("newhost", 25, list);
  });
}

void BM_AddrQueryLast(benchmark::State& state) {
  const std::string text = address_list(static_cast<std::size_t>(state.range(0)));
  const int last = MR_queryAddrNo(text.c_str());
  run(state, text, [last](char* list) {
    Buffer host;
    unsigned short port = 0;
    return MR_queryAddr(static_cast<unsigned short>(last), host.data(), &port, list);
  });
}

void BM_ProxyAddThenRemove(benchmark::State& state) {
  std::string text = address_list(static_cast<std::size_t>(state.range(0)));
  run(state, text, [](char* list) {
    return MR_addProxyToProxyHost("newproxy", 8080, 0, nullptr, nullptr, list) +
           MR_removeProxyFromProxyHost("newproxy", 8080, list);
  });
}

void BM_ProductAddThenRemove(benchmark::State& state) {
  run(state, product_list(static_cast<std::size_t>(state.range(0))), [](char* list) {
    return CM_addProductInfo("newprod", "1.0", "/opt/n", list) +
           CM_removeProductInfo("newprod", list);
  });
}

void BM_ProductReplaceLast(benchmark::State& state) {
  const std::string text = product_list(static_cast<std::size_t>(state.range(0)));
  const std::string last = "prod" + std::to_string(CM_queryProductNo(text.c_str()) - 1);
  run(state, text,
      [&last](char* list) { return CM_addProductInfo(last.c_str(), "1.0", "/opt/p", list); });
}

void BM_ProductFindLast(benchmark::State& state) {
  const std::string text = product_list(static_cast<std::size_t>(state.range(0)));
  const std::string last = "prod" + std::to_string(CM_queryProductNo(text.c_str()) - 1);
  run(state, text, [&last](char* list) {
    Buffer second, third;
    return CM_findProduct(last.c_str(), second.data(), third.data(), list);
  });
}

void BM_PublicKeyAddThenRemove(benchmark::State& state) {
  run(state, product_list(static_cast<std::size_t>(state.range(0))), [](char* list) {
    return MR_addE2EPublicKey("srv", "k1", "AAAA", list) + MR_removeE2EPublicKey("srv", "k1", list);
  });
}

#define QOR_LENGTHS ->RangeMultiplier(2)->Range(64, 1024)->Complexity(benchmark::oN)
BENCHMARK(BM_AddrAddThenRemove) QOR_LENGTHS;
BENCHMARK(BM_AddrQueryLast) QOR_LENGTHS;
BENCHMARK(BM_ProxyAddThenRemove) QOR_LENGTHS;
BENCHMARK(BM_ProductAddThenRemove) QOR_LENGTHS;
BENCHMARK(BM_ProductReplaceLast) QOR_LENGTHS;
BENCHMARK(BM_ProductFindLast) QOR_LENGTHS;
BENCHMARK(BM_PublicKeyAddThenRemove) QOR_LENGTHS;

}  // namespace

BENCHMARK_MAIN();
