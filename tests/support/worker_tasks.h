// The machines' worker threads as /proc sees them: each names itself
// "nimbrava-vm-<id>", which tells it apart from sanitizer helpers and the
// kernel's tasks for a KVM machine.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// Task ids (entries of /proc/self/task) whose name starts with `prefix`.
inline std::vector<std::string> tasks_named(const char *prefix) {
    std::vector<std::string> tasks;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[300], name[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        if (FILE *f = fopen(path, "r")) {
            if (fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
            fclose(f);
        }
        name[strcspn(name, "\n")] = '\0';
        if (strncmp(name, prefix, strlen(prefix)) == 0) tasks.emplace_back(entry->d_name);
    }
    closedir(dir);
    return tasks;
}
