/*
 * vm_probe: a host program for the library on a real kernel (tests/vm). It
 * loads libmorvanteportio.so as hosts do, calls the six functions, and
 * prints what it saw as "RESULT <run> <key> <value>" lines, which the tests
 * on the build machine check against values of their own. It never judges.
 *
 *   vm_probe RUN LIBRARY card          Init, readad, LitTension, bad channels
 *   vm_probe RUN LIBRARY threads       threads (some from before the load) and a child
 *   vm_probe RUN LIBRARY cmos          the RTC at 0x70/0x71 through out_port/in_port
 *   vm_probe RUN LIBRARY silent        a card that does not answer: how long Init takes
 *   vm_probe RUN seccomp PROGRAM ARG...   PROGRAM with ioperm and iopl refused (EPERM)
 *   vm_probe RUN nobody PROGRAM ARG...    PROGRAM as user 65534, with no capability
 *
 * Each run also prints how many conversions it started on each channel, so
 * that the bytes the card received can be counted against them.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *run_name;
static int (*Init)(void);
static int (*OKCarte)(void);
static float (*readad)(int);
static float (*LitTension)(int, int);
static unsigned char (*in_port)(int);
static void (*out_port)(int, int);
static long conversions[2];

static void result(const char *key, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void result(const char *key, const char *format, ...) {
    char value[256];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof value, format, args);
    va_end(args);
    printf("RESULT %s %s %s\n", run_name, key, value);
    fflush(stdout);
}

static uint32_t bits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void load(const char *path) {
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        result("error", "%s", dlerror());
        exit(2);
    }
    Init = (int (*)(void))dlsym(lib, "Init");
    OKCarte = (int (*)(void))dlsym(lib, "OKCarte");
    readad = (float (*)(int))dlsym(lib, "readad");
    LitTension = (float (*)(int, int))dlsym(lib, "LitTension");
    in_port = (unsigned char (*)(int))dlsym(lib, "in_port");
    out_port = (void (*)(int, int))dlsym(lib, "out_port");
    if (!Init || !OKCarte || !readad || !LitTension || !in_port || !out_port) {
        result("error", "%s lacks one of the six functions", path);
        exit(2);
    }
}

/* ---- card: the values, and channels that do not exist ---------------------- */

static void card(void) {
    const double t0 = now_ms();
    result("init", "%d", Init());
    result("init_ms", "%.1f", now_ms() - t0);
    conversions[0] += 1;
    result("okcarte", "%d", OKCarte());
    for (int channel = 0; channel < 2; ++channel) {
        char key[32];
        snprintf(key, sizeof key, "readad%d", channel);
        result(key, "%08x", bits(readad(channel)));
        snprintf(key, sizeof key, "littension%d", channel);
        result(key, "%08x", bits(LitTension(channel, 10)));
        conversions[channel] += 11;
    }
    /* No conversion, no access: nothing reaches the card. */
    const int bad[] = {2, -1, 0x280};
    char text[128] = "";
    for (int i = 0; i < 3; ++i) {
        char one[32];
        snprintf(one, sizeof one, "%s%08x,%08x", i ? " " : "", bits(readad(bad[i])), bits(LitTension(bad[i], 3)));
        strcat(text, one);
    }
    result("bad_channels", "%s", text);
    result("status", "%02x", in_port(0x284));
}

/* ---- threads: some running before the library is loaded, and a child --------- */

enum { early_threads = 3, late_threads = 2, rounds = 40 };
static pthread_barrier_t loaded;
static uint32_t want[2];
static int wrong_values;
static pthread_mutex_t wrong_lock = PTHREAD_MUTEX_INITIALIZER;

static void *converter(void *early) {
    if (early)
        pthread_barrier_wait(&loaded); /* created before dlopen; converts after it */
    int wrong = 0;
    for (int i = 0; i < rounds; ++i)
        wrong += bits(readad(i & 1)) != want[i & 1];
    pthread_mutex_lock(&wrong_lock);
    wrong_values += wrong;
    pthread_mutex_unlock(&wrong_lock);
    return NULL;
}

static void threads(const char *library) {
    pthread_t t[early_threads + late_threads];
    pthread_barrier_init(&loaded, NULL, early_threads + 1);
    for (int i = 0; i < early_threads; ++i)
        pthread_create(&t[i], NULL, converter, (void *)1);
    load(library);
    want[0] = bits(readad(0));
    want[1] = bits(readad(1));
    conversions[0] += 1;
    conversions[1] += 1;
    pthread_barrier_wait(&loaded);
    for (int i = early_threads; i < early_threads + late_threads; ++i)
        pthread_create(&t[i], NULL, converter, NULL);
    for (int i = 0; i < early_threads + late_threads; ++i)
        pthread_join(t[i], NULL);
    conversions[0] += (early_threads + late_threads) * rounds / 2;
    conversions[1] += (early_threads + late_threads) * rounds / 2;
    result("thread_readad", "%08x %08x", want[0], want[1]);
    result("thread_wrong_values", "%d", wrong_values);

    const pid_t child = fork();
    if (child == 0) {
        const int same = bits(readad(0)) == want[0] && bits(readad(1)) == want[1];
        _exit(same ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    conversions[0] += 1;
    conversions[1] += 1;
    result("child", "%s", WIFEXITED(status) ? (WEXITSTATUS(status) == 0 ? "same" : "different")
                                             : WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "?");
}

/* ---- cmos: a real device of the emulated PC, the RTC --------------------------- */

static int cmos(int reg) {
    out_port(0x70, reg);
    const int bcd = in_port(0x71);
    return (bcd >> 4) * 10 + (bcd & 0x0F);
}

static void rtc(void) {
    int h, m, s;
    do { /* read twice, so that an update between the registers is not seen */
        s = cmos(0x00);
        m = cmos(0x02);
        h = cmos(0x04);
    } while (s != cmos(0x00));
    const time_t t = time(NULL);
    struct tm utc;
    gmtime_r(&t, &utc);
    result("cmos_seconds_of_day", "%d", h * 3600 + m * 60 + s);
    result("clock_seconds_of_day", "%d", utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec);
}

/* ---- silent: a card whose busy bit never clears --------------------------------- */

static void silent(void) {
    double t0 = now_ms();
    result("init", "%d", Init());
    result("init_ms", "%.1f", now_ms() - t0);
    conversions[0] += 1;
    t0 = now_ms();
    result("readad0", "%08x", bits(readad(0)));
    result("readad_ms", "%.1f", now_ms() - t0);
    conversions[0] += 1;
    t0 = now_ms();
    result("littension0", "%08x", bits(LitTension(0, 50)));
    result("littension_ms", "%.1f", now_ms() - t0);
}

/* ---- the situations a program may run in ----------------------------------------- */

static void refuse_port_system_calls(void) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        result("error", "no seccomp filter: %s", strerror(errno));
        exit(2);
    }
}

static void become_nobody(void) {
    if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        result("error", "cannot become nobody: %s", strerror(errno));
        exit(2);
    }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s RUN LIBRARY card|threads|cmos|silent, or RUN seccomp|nobody PROGRAM ARG...\n",
                argv[0]);
        return 2;
    }
    run_name = argv[1];
    if (!strcmp(argv[2], "seccomp") || !strcmp(argv[2], "nobody")) {
        if (!strcmp(argv[2], "seccomp"))
            refuse_port_system_calls();
        else
            become_nobody();
        execv(argv[3], argv + 3);
        result("error", "cannot run %s: %s", argv[3], strerror(errno));
        return 2;
    }
    const char *what = argv[3];
    if (!strcmp(what, "threads")) {
        threads(argv[2]);
    } else {
        load(argv[2]);
        if (!strcmp(what, "card"))
            card();
        else if (!strcmp(what, "cmos"))
            rtc();
        else if (!strcmp(what, "silent"))
            silent();
        else
            return 2;
    }
    result("conversions", "%ld %ld", conversions[0], conversions[1]);
    return 0;
}
