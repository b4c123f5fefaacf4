#pragma once
// The service classes this build can create by their stored class name. The
// engine registers them with its service manager; the console registers them
// with its own, so that it reads and writes every service in its class's form.
class CServiceManager;

void RegisterServiceTypes(CServiceManager& services);
