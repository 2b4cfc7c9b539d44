// event-bus-access: opens the device event bus's socket to the users its
// policy admits, and to nobody else.
//
//   event-bus-access [--socket PATH] [CONFIG]
//
// The bus's configuration (CONFIG, with the files it includes) says which
// users and groups may connect (<allow user="..."/>, <allow group="..."/>).
// The socket gets a POSIX ACL that lets exactly those open it, besides its
// owner: a member of the socket's group whom no policy file names cannot
// connect at all. That matters because a bus daemon keeps a client that has
// connected but not yet authenticated, and dbus-daemon stops taking new
// connections, on every socket, while it holds as many of them as its limit:
// whoever may open the socket could keep the daemon and the key-device
// publisher out of the bus across a restart.
//
// <allow user="*"/> admits everyone the socket lets in: the socket's group
// then keeps its access. Deny rules are left to the bus, which still checks
// every connection against the whole policy; the ACL only keeps out those
// the policy can never admit.
//
// Run as root by the socket unit once the socket is bound, and by
// hallkeeper-event-bus-access.service whenever a policy folder changes.
// Exit status 0 once the ACL is set; 1, with a line on standard error and
// the socket's access left as it was, when the configuration cannot be read
// or the ACL cannot be set; 2 for a bad command line. A user or group that
// a policy names but that does not exist (yet) is left out, with a line.

#include "glib-ptr.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{

constexpr const char *me = "event-bus-access";
// dbus-daemon refuses deeper nesting too.
constexpr int max_include_depth = 16;

struct Admitted {
    std::set<std::string> users;
    std::set<std::string> groups;
    bool everyone = false;
};

struct ParseState {
    ParseState(Admitted &admitted, std::string dir, int depth)
        : admitted(admitted), dir(std::move(dir)), depth(depth)
    {
    }
    Admitted &admitted;
    std::string dir; // of the file being read, for relative includes
    int depth;
    // The include or includedir element being read, and its text.
    std::string element;
    bool ignore_missing = false;
    std::string text;
    // An included file failed: its error names it already.
    bool nested_failed = false;
};

bool read_config(const std::string &path, Admitted &admitted, int depth, bool ignore_missing,
                 GError **error);

std::string resolve(const std::string &dir, const std::string &path)
{
    if (g_path_is_absolute(path.c_str()))
        return path;
    hk::GCharPtr joined(g_build_filename(dir.c_str(), path.c_str(), nullptr));
    return joined.get();
}

bool read_dir(const std::string &path, Admitted &admitted, int depth, GError **error)
{
    hk::ErrorHolder open_error;
    GDir *dir = g_dir_open(path.c_str(), 0, open_error.out());
    // A folder that is not there includes nothing, as for the bus.
    if (dir == nullptr)
        return true;
    std::unique_ptr<GDir, void (*)(GDir *)> owner(dir, g_dir_close);
    std::vector<std::string> names;
    while (const char *name = g_dir_read_name(dir)) {
        if (g_str_has_suffix(name, ".conf"))
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        hk::GCharPtr file(g_build_filename(path.c_str(), name.c_str(), nullptr));
        if (!read_config(file.get(), admitted, depth, false, error))
            return false;
    }
    return true;
}

void start_element(GMarkupParseContext *, const char *name, const char **attr_names,
                   const char **attr_values, gpointer user_data, GError **)
{
    auto *state = static_cast<ParseState *>(user_data);
    state->element.clear();
    if (strcmp(name, "allow") == 0) {
        for (int i = 0; attr_names[i] != nullptr; i++) {
            const bool user = strcmp(attr_names[i], "user") == 0;
            if (!user && strcmp(attr_names[i], "group") != 0)
                continue;
            if (strcmp(attr_values[i], "*") == 0)
                state->admitted.everyone = true;
            else
                (user ? state->admitted.users : state->admitted.groups).insert(attr_values[i]);
        }
    } else if (strcmp(name, "include") == 0 || strcmp(name, "includedir") == 0) {
        state->element = name;
        state->text.clear();
        state->ignore_missing = false;
        for (int i = 0; attr_names[i] != nullptr; i++) {
            if (strcmp(attr_names[i], "ignore_missing") == 0)
                state->ignore_missing = strcmp(attr_values[i], "yes") == 0;
        }
    }
}

void text(GMarkupParseContext *, const char *text, gsize length, gpointer user_data, GError **)
{
    auto *state = static_cast<ParseState *>(user_data);
    if (!state->element.empty())
        state->text.append(text, length);
}

void end_element(GMarkupParseContext *, const char *name, gpointer user_data, GError **error)
{
    auto *state = static_cast<ParseState *>(user_data);
    if (state->element.empty() || state->element != name)
        return;
    hk::GCharPtr stripped(g_strstrip(g_strdup(state->text.c_str())));
    const std::string path = resolve(state->dir, stripped.get());
    const bool is_dir = state->element == "includedir";
    state->element.clear();
    if (stripped.get()[0] == '\0') {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "an empty <%s>", name);
        return;
    }
    const bool read =
        is_dir ? read_dir(path, state->admitted, state->depth + 1, error)
               : read_config(path, state->admitted, state->depth + 1, state->ignore_missing, error);
    state->nested_failed = !read;
}

bool read_config(const std::string &path, Admitted &admitted, int depth, bool ignore_missing,
                 GError **error)
{
    if (depth > max_include_depth) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                    "%s: included more than %d deep", path.c_str(), max_include_depth);
        return false;
    }
    gchar *contents = nullptr;
    gsize length = 0;
    hk::ErrorHolder read_error;
    if (!g_file_get_contents(path.c_str(), &contents, &length, read_error.out())) {
        if (ignore_missing && g_error_matches(read_error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))
            return true;
        g_propagate_error(error, read_error.release());
        return false;
    }
    hk::GCharPtr owned(contents);
    hk::GCharPtr dir(g_path_get_dirname(path.c_str()));
    ParseState state{admitted, dir.get(), depth};
    static const GMarkupParser parser = {start_element, end_element, text, nullptr, nullptr};
    std::unique_ptr<GMarkupParseContext, void (*)(GMarkupParseContext *)> context(
        g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &state, nullptr),
        g_markup_parse_context_free);
    hk::ErrorHolder parse_error;
    if (!g_markup_parse_context_parse(context.get(), contents, static_cast<gssize>(length),
                                      parse_error.out()) ||
        !g_markup_parse_context_end_parse(context.get(), parse_error.out())) {
        if (state.nested_failed)
            g_propagate_error(error, parse_error.release());
        else
            g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_PARSE, "%s: %s", path.c_str(),
                        parse_error.message());
        return false;
    }
    return true;
}

// A name in the configuration, or a number, as the bus takes them.
bool lookup_id(const std::string &name, bool user, id_t &id)
{
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        // (id_t) -1 is no id.
        guint64 number = 0;
        if (!g_ascii_string_to_unsigned(name.c_str(), 10, 0, G_MAXUINT32 - 1, &number, nullptr))
            return false;
        id = static_cast<id_t>(number);
        return true;
    }
    if (user) {
        const struct passwd *pw = getpwnam(name.c_str());
        if (pw == nullptr)
            return false;
        id = pw->pw_uid;
    } else {
        const struct group *gr = getgrnam(name.c_str());
        if (gr == nullptr)
            return false;
        id = gr->gr_gid;
    }
    return true;
}

struct AclDeleter {
    void operator()(acl_t acl) const { acl_free(acl); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

bool add_entry(acl_t *acl, acl_tag_t tag, const id_t *id, bool rw)
{
    acl_entry_t entry;
    acl_permset_t perms;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0)
        return false;
    if (id != nullptr && acl_set_qualifier(entry, id) != 0)
        return false;
    if (acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0)
        return false;
    if (rw && (acl_add_perm(perms, ACL_READ) != 0 || acl_add_perm(perms, ACL_WRITE) != 0))
        return false;
    return acl_set_permset(entry, perms) == 0;
}

int fail(std::string what)
{
    // GLib's messages end in a full stop.
    if (!what.empty() && what.back() == '.')
        what.pop_back();
    fprintf(stderr, "%s: %s; the socket's access is left as it was\n", me, what.c_str());
    return 1;
}

int usage(FILE *to, int status)
{
    fprintf(to, "usage: %s [--socket PATH] [CONFIG]\n", me);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    std::string socket_path = HK_EVENT_BUS_SOCKET;
    std::string config = HK_EVENT_BUS_CONFIG;
    bool have_config = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc && argv[i + 1][0] != '\0')
            socket_path = argv[++i];
        else if (arg.rfind("--socket=", 0) == 0 && arg.size() > 9)
            socket_path = arg.substr(9);
        else if (arg == "-h" || arg == "--help")
            return usage(stdout, 0);
        else if (!arg.empty() && arg[0] != '-' && !have_config)
            config = arg, have_config = true;
        else
            return usage(stderr, 2);
    }

    Admitted admitted;
    hk::ErrorHolder error;
    if (!read_config(config, admitted, 0, false, error.out()))
        return fail(error.message());

    struct stat st;
    if (lstat(socket_path.c_str(), &st) != 0)
        return fail(socket_path + ": " + strerror(errno));
    if (!S_ISSOCK(st.st_mode))
        return fail(socket_path + ": not a socket");

    // Made whole before anything owns it: adding an entry may move it.
    acl_t raw = acl_init(8);
    bool made = raw != nullptr && add_entry(&raw, ACL_USER_OBJ, nullptr, true) &&
                add_entry(&raw, ACL_GROUP_OBJ, nullptr, admitted.everyone) &&
                add_entry(&raw, ACL_OTHER, nullptr, false);
    std::string opens = "its owner";
    if (admitted.everyone)
        opens += ", its group";
    for (const auto *names : {&admitted.users, &admitted.groups}) {
        const bool user = names == &admitted.users;
        // One entry an id: a name and its number, or two names of one id,
        // would make the ACL invalid.
        std::set<id_t> ids;
        for (const auto &name : *names) {
            id_t id;
            if (!lookup_id(name, user, id)) {
                fprintf(stderr, "%s: no %s %s, which the bus's policy admits: left out\n", me,
                        user ? "user" : "group", name.c_str());
                continue;
            }
            if (ids.insert(id).second)
                made = made && add_entry(&raw, user ? ACL_USER : ACL_GROUP, &id, true);
            opens += (user ? ", " : ", group ") + name;
        }
    }
    made = made && add_entry(&raw, ACL_MASK, nullptr, true);
    const AclPtr acl(raw);
    if (!made)
        return fail(std::string("cannot make the ACL: ") + strerror(errno));
    if (acl_valid(raw) != 0)
        return fail("the ACL made is not valid");

    // Set through the file found above, never through a link put in its
    // place since.
    const int fd = open(socket_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(socket_path + ": " + strerror(errno));
    struct stat fst;
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    const bool same = fstat(fd, &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino;
    const int set = same ? acl_set_file(by_fd.c_str(), ACL_TYPE_ACCESS, raw) : -1;
    const int set_errno = errno;
    close(fd);
    if (!same)
        return fail(socket_path + ": replaced while it was read");
    if (set != 0)
        return fail(std::string("cannot set the ACL of ") + socket_path + ": " +
                    strerror(set_errno));
    printf("%s: %s opens for %s\n", me, socket_path.c_str(), opens.c_str());
    return 0;
}
