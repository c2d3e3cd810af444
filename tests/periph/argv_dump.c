/* A stand-in tool for the runner's tests: writes its argument vector and its open
 * descriptors to $ARGV_DUMP_OUT, writes $ARGV_DUMP_STDERR to its standard error,
 * then exits with $ARGV_DUMP_EXIT (or is killed by signal $ARGV_DUMP_SIGNAL). */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    FILE *out = fopen(getenv("ARGV_DUMP_OUT"), "we");
    if (!out)
        return 99;
    for (int i = 0; i < argc; i++)
        fprintf(out, "arg %s\n", argv[i]);
    DIR *d = opendir("/proc/self/fd");
    int own = dirfd(d);
    for (struct dirent *e; (e = readdir(d));)
        if (e->d_name[0] != '.' && atoi(e->d_name) != own && atoi(e->d_name) != fileno(out))
            fprintf(out, "fd %s\n", e->d_name);
    closedir(d);
    fclose(out);
    if (getenv("ARGV_DUMP_STDERR"))
        fputs(getenv("ARGV_DUMP_STDERR"), stderr);
    if (getenv("ARGV_DUMP_SIGNAL"))
        raise(atoi(getenv("ARGV_DUMP_SIGNAL")));
    return getenv("ARGV_DUMP_EXIT") ? atoi(getenv("ARGV_DUMP_EXIT")) : 0;
}
