#pragma once
// The engine as a service: starts the engine in Run, shuts it down on stop, and
// keeps a counter that user control code 128 stores in the Status key.
#include <atomic>
#include <cstdint>

#include "engine/CNTService.h"

class EngineService : public CNTService {
 public:
  EngineService();
  ~EngineService() override;

  void Run() override;
  bool OnInit() override;
  void OnStop() override;
  void OnShutdown() override;
  bool OnUserControl(uint32_t code) override;
  void SaveCurrentValue();

  int32_t Start = 0;
  int32_t Inc = 1;
  std::atomic<int32_t> Current{0};  // grown by Run, read by SaveCurrentValue on the main thread
};
