// Compiled-in data of the settings table, one X(...) row per integer setting
// in table order; the order fixes the setting numbers.
//   KORVO_DEBUG_CATEGORIES(X): X(id, name, value, min, max), mod 1, k 1
//   KORVO_INT_TUNABLES(X):     X(id, name, value, min, max, mod, k)
// Most rows matter only to the versioning server, which shares the table.

#pragma once

// Row order is numbering: DT_DB is 0 and DT_WEBSERVER is 46, and DT_COUNT is derived from
// DT_WEBSERVER, so that row has to stay last. A row added after it would give tunableThreadDebug
// more initialisers than DT_COUNT elements and stop the build; one added before it renumbers the
// categories behind it and each later setting. At level 0, Tunables::Debug(category, 0) is already
// true. Track starts at -1, so that same test is false for it until its table value or the
// thread's override reaches 0. Rows are joined by trailing backslashes, so a // comment between
// them would swallow the rows that follow.
#define KORVO_DEBUG_CATEGORIES(X) \
  X(DT_DB, "db", 0, 0, 10) \
  X(DT_DIFF, "diff", 0, 0, 10) \
  X(DT_DM, "dm", 0, 0, 10) \
  X(DT_DMC, "dmc", 0, 0, 10) \
  X(DT_FTP, "ftp", 0, 0, 10) \
  X(DT_HANDLE, "handle", 0, 0, 10) \
  X(DT_LBR, "lbr", 0, 0, 10) \
  X(DT_MAP, "map", 0, 0, 10) \
  X(DT_NET, "net", 0, 0, 10) \
  X(DT_OPTIONS, "options", 0, 0, 10) \
  X(DT_PEEK, "peek", 0, 0, 10) \
  X(DT_RCS, "rcs", 0, 0, 10) \
  X(DT_RECORDS, "records", 0, 0, 10) \
  X(DT_RPC, "rpc", 0, 0, 10) \
  X(DT_SERVER, "server", 0, 0, 10) \
  X(DT_SPEC, "spec", 0, 0, 10) \
  X(DT_TRACK, "track", -1, -1, 10) \
  X(DT_OB, "ob", 0, 0, 10) \
  X(DT_VIEWGEN, "viewgen", 0, 0, 10) \
  X(DT_RPL, "rpl", 0, 0, 10) \
  X(DT_SSL, "ssl", 0, 0, 10) \
  X(DT_TIME, "time", 0, 0, 10) \
  X(DT_CLUSTER, "cluster", 0, 0, 10) \
  X(DT_ZK, "zk", 0, 0, 10) \
  X(DT_LDAP, "ldap", 0, 0, 10) \
  X(DT_DVCS, "dvcs", 0, 0, 10) \
  X(DT_GRAPH, "graph", 0, 0, 10) \
  X(DT_KORVO, "korvo", 0, 0, 10) \
  X(DT_FOVR, "fovr", 0, 0, 10) \
  X(DT_SCRIPT, "script", 0, 0, 10) \
  X(DT_STG, "stg", 0, 0, 30) \
  X(DT_THREAD, "thread", 0, 0, 10) \
  X(DT_EXTS, "exts", 0, 0, 10) \
  X(DT_PROTECT, "protect", 1, 0, 10) \
  X(DT_HEARTBEAT, "heartbeat", 0, 0, 10) \
  X(DT_SHELVE, "shelve", 0, 0, 10) \
  X(DT_SQW, "sqw", 0, 0, 10) \
  X(DT_STM, "stm", 0, 0, 10) \
  X(DT_PCHECK, "pcheck", 0, 0, 10) \
  X(DT_TOPOLOGY, "topology", 0, 0, 10) \
  X(DT_RESOURCE, "resource", 0, 0, 10) \
  X(DT_S3, "s3", 0, 0, 10) \
  X(DT_SUPTOOL, "suptool", 0, 0, 10) \
  X(DT_ELOG, "elog", 1, 0, 5) \
  X(DT_DLTXFER, "dltxfer", 0, 0, 10) \
  X(DT_PERF, "perf", 0, 0, 10) \
  X(DT_WEBSERVER, "webserver", 0, 0, 10)

// Numbering carries on from the debug categories, so the first row here is 47. TUNE_INT_COUNT
// follows the last row and the string settings start one past it, so adding a row anywhere shifts
// the string numbers too. The last column scales suffixes: with 1024, 64K is 65536 and 1M is
// 1048576; with 1000, 10M is 10000000; with 1, K changes nothing. The mod column must be a power
// of two. It matters for net.tcpsize, where 1500 rounds up to 2048; its minimum, default and
// maximum are multiples of 1024, so rounding up an in-range value cannot pass the maximum.
#define KORVO_INT_TUNABLES(X) \
  X(TUNE_CLUSTER_JOURNAL_SHARED, "cluster.journal.shared", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_CHECKPOINT_BUFSIZE, "db.checkpoint.bufsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_DB_CHECKPOINT_THREADS, "db.checkpoint.threads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_CHECKPOINT_WORKLEVEL, "db.checkpoint.worklevel", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_CHECKPOINT_REQLEVEL, "db.checkpoint.reqlevel", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_CHECKPOINT_NUMFILES, "db.checkpoint.numfiles", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_EXPERIMENTAL_LOGGING, "db.experimental.logging", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_INTERNAL_REPAIR, "db.internal.repair", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_ISALIVE, "db.isalive", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_JNLACK_SHARED, "db.jnlack.shared", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_JOURNALROTATE_WARNTHRESH, "db.journalrotate.warnthresh", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_MONITOR_ADDTHRESH, "db.monitor.addthresh", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_MONITOR_INTERVAL, "db.monitor.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_MONITOR_MINRUNTIME, "db.monitor.minruntime", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_MONITOR_TERM_ALLOW, "db.monitor.term.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_MONITOR_SHARED, "db.monitor.shared", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_PAGE_MIGRATE, "db.page.migrate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_PARTITION_DROPONDELETE, "db.partition.dropondelete", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_PARTITION_VERIFY, "db.partition.verify", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_PEEKING, "db.peeking", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_PEEKING_USEMAXLOCK, "db.peeking.usemaxlock", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_REORG_DISABLE, "db.reorg.disable", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_REORG_MISORDER, "db.reorg.misorder", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_REORG_OCCUP, "db.reorg.occup", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_RT_IO, "db.rt.io", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DB_TRYLOCK, "db.trylock", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBARRAY_PUTCHECK, "dbarray.putcheck", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBARRAY_RESERVE, "dbarray.reserve", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBJOURNAL_BUFSIZE, "dbjournal.bufsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_DBJOURNAL_WORDSIZE, "dbjournal.wordsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_DBOPEN_CACHE, "dbopen.cache", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBOPEN_CACHE_WIDE, "dbopen.cache.wide", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBOPEN_FREEPCT, "dbopen.freepct", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBOPEN_MISMATCH_DELAY, "dbopen.mismatch.delay", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBOPEN_NOFSYNC, "dbopen.nofsync", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DBOPEN_PAGESIZE, "dbopen.pagesize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_DBOPEN_RETRY, "dbopen.retry", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DIFF_BINARY_RCS, "diff.binary.rcs", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DIFF_SLIMIT1, "diff.slimit1", 10000000, 10000, 2147483647, 1, 1000) \
  X(TUNE_DIFF_SLIMIT2, "diff.slimit2", 100000000, 10000, 2147483647, 1, 1000) \
  X(TUNE_DIFF_STHRESH, "diff.sthresh", 50000, 1000, 2147483647, 1, 1000) \
  X(TUNE_DM_ALTSYNC_ENFORCE, "dm.altsync.enforce", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_ANNOTATE_MAXSIZE, "dm.annotate.maxsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_DM_BATCH_DOMAINS, "dm.batch.domains", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_BATCH_NET, "dm.batch.net", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CHANGE_RESTRICT_PENDING, "dm.change.restrict.pending", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CHANGE_SKIPKEYED, "dm.change.skipkeyed", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CHANGES_THRESH1, "dm.changes.thresh1", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CHANGES_THRESH2, "dm.changes.thresh2", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CHANGEVIEW_OPENABLE, "dm.changeview.openable", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CLIENT_INITROOT, "dm.client.initroot", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CLIENT_LIMITPROTECTS, "dm.client.limitprotects", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_CONFIGURE_COMMENT_MANDATORY, "dm.configure.comment.mandatory", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_COPY_ATTRIBUTES, "dm.copy.attributes", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_COPY_MOVEWARN, "dm.copy.movewarn", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_DOMAIN_ACCESSUPDATE, "dm.domain.accessupdate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_DOMAIN_ACCESSFORCE, "dm.domain.accessforce", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_DVCS_ALLOWCASEMISMATCH, "dm.dvcs.allowcasemismatch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_FETCH_PRESERVECHANGENUMBERS, "dm.fetch.preservechangenumbers", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_FLUSHFORCE, "dm.flushforce", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_FLUSHTRY, "dm.flushtry", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_FSTAT_OUTPUTTHRESHOLD, "dm.fstat.outputthreshold", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_FSTAT_MAXCONTENT, "dm.fstat.maxcontent", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_GRAPH_ENABLED, "dm.graph.enabled", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_GREP_MAXLINELENGTH, "dm.grep.maxlinelength", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_GREP_MAXREVS, "dm.grep.maxrevs", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_GREP_MAXCONTEXT, "dm.grep.maxcontext", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_HAVE_PRELOAD, "dm.have.preload", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INFO_HIDE, "dm.info.hide", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_ENGINE, "dm.integ.engine", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_MAXACT, "dm.integ.maxact", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_MAXBRANCH, "dm.integ.maxbranch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_MULTIPLESTREAMS, "dm.integ.multiplestreams", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_STREAM_ALLOWDEPOTFILESPEC, "dm.integ.stream.allowdepotfilespec", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_STREAMSPEC, "dm.integ.streamspec", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_TWEAKS, "dm.integ.tweaks", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_INTEG_UNDO, "dm.integ.undo", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_ISALIVE, "dm.isalive", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_KEYS_HIDE, "dm.keys.hide", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_LABELS_SEARCH_AUTORELOAD, "dm.labels.search.autoreload", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_LOCK_BATCH, "dm.lock.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_LOCKS_EXCL_BATCH_NET, "dm.locks.excl.batch.net", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_LOCKS_GLOBAL_BATCH_NET, "dm.locks.global.batch.net", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_LOCKS_GLOBAL_RESULT_BATCH_NET, "dm.locks.global.result.batch.net", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_MAXKEY, "dm.maxkey", 1024, 64, 4096, 1, 1024) \
  X(TUNE_DM_OBLITERATE_SKIPHAVE, "dm.obliterate.skiphave", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_OBLITERATE_SKIPLABEL, "dm.obliterate.skiplabel", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_OPEN_SHOW_GLOBALLOCKS, "dm.open.show.globallocks", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_PASSWORD_MINLENGTH, "dm.password.minlength", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_POPULATE_SKIPKEYED, "dm.populate.skipkeyed", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_PROTECTS_ALLOW_ADMIN, "dm.protects.allow.admin", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_PROTECTS_EXCLUSIONCHECK, "dm.protects.exclusioncheck", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_PROTECTS_HIDE, "dm.protects.hide", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_PROTECTS_STREAMSPEC, "dm.protects.streamspec", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_PROXY_PROTECTS, "dm.proxy.protects", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_QUICK_CLIENTS, "dm.quick.clients", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_QUICK_DOMAINS, "dm.quick.domains", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_QUICK_HAVE, "dm.quick.have", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_QUICK_INTEG, "dm.quick.integ", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_QUICK_RESOLVE, "dm.quick.resolve", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_QUICK_REV, "dm.quick.rev", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_QUICK_WORKING, "dm.quick.working", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_RENAMEUSER_SCANTHRESH, "dm.renameuser.scanthresh", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_REOPEN_BATCH, "dm.reopen.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_REPO_NOAUTOCREATE, "dm.repo.noautocreate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_REPO_UNPACK, "dm.repo.unpack", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_RESOLVE_ATTRIB, "dm.resolve.attrib", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_RESOLVE_IGNOREDELETED, "dm.resolve.ignoredeleted", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_REV_SCAN_THRESH, "dm.rev.scan.thresh", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_REVCX_THRESH1, "dm.revcx.thresh1", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_REVCX_THRESH2, "dm.revcx.thresh2", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_REVERT_BATCH, "dm.revert.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_ROTATELOGWITHJNL, "dm.rotatelogwithjnl", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_SHELVE_ACCESSUPDATE, "dm.shelve.accessupdate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_SHELVE_MAXFILES, "dm.shelve.maxfiles", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_SHELVE_MAXSIZE, "dm.shelve.maxsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_DM_SHELVE_PROMOTE, "dm.shelve.promote", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_STATUS_MATCHLINES, "dm.status.matchlines", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_STATUS_MATCHSIZE, "dm.status.matchsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_DM_STREAM_PARENTVIEW, "dm.stream.parentview", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_STREAM_COMPONENTS, "dm.stream.components", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_STREAM_SPARSE_BRANCHMAX, "dm.stream.sparse.branchmax", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_SYNC_STREAMCHANGE, "dm.sync.streamchange", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_SUBPROTECTS_GRANT_ADMIN, "dm.subprotects.grant.admin", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_TOPOLOGY_LASTSEENUPDATE, "dm.topology.lastseenupdate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_ACCESSUPDATE, "dm.user.accessupdate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_ACCESSFORCE, "dm.user.accessforce", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_ACCESSMODE, "dm.user.accessmode", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_ALLOWSELFUPDATE, "dm.user.allowselfupdate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_AUTOPROTECTIONS, "dm.user.autoprotections", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_HIDEINVALID, "dm.user.hideinvalid", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_INSECURELOGIN, "dm.user.insecurelogin", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_LOGINATTEMPTS, "dm.user.loginattempts", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_NOAUTOCREATE, "dm.user.noautocreate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_NUMERIC, "dm.user.numeric", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_RESETPASSWORD, "dm.user.resetpassword", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_DM_USER_SETINITIALPASSWD, "dm.user.setinitialpasswd", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_FILESYS_ATOMIC_RENAME, "filesys.atomic.rename", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_FILESYS_BINARYSCAN, "filesys.binaryscan", 65536, 0, 2147483647, 1, 1024) \
  X(TUNE_FILESYS_BUFSIZE, "filesys.bufsize", 65536, 4096, 10485760, 1, 1024) \
  X(TUNE_FILESYS_CACHEHINT, "filesys.cachehint", 0, 0, 1, 1, 1) \
  X(TUNE_FILESYS_CHECKLINKS, "filesys.checklinks", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_FILESYS_DETECTUNICODE, "filesys.detectunicode", 1, 0, 1, 1, 1) \
  X(TUNE_FILESYS_DETECTUTF8, "filesys.detectutf8", 2, 0, 2, 1, 1) \
  X(TUNE_FILESYS_LOCKDELAY, "filesys.lockdelay", 90, 1, 2147483647, 1, 1) \
  X(TUNE_FILESYS_LOCKTIMEOUT, "filesys.locktimeout", 1000, 0, 2147483647, 1, 1) \
  X(TUNE_FILESYS_LOCKTRY, "filesys.locktry", 100, 1, 2147483647, 1, 1) \
  X(TUNE_FILESYS_MAKETMP, "filesys.maketmp", 10, 1, 2147483647, 1, 1000) \
  X(TUNE_FILESYS_MAXMAP, "filesys.maxmap", 1073741824, 0, 2147483647, 1, 1024) \
  X(TUNE_FILESYS_MAXSYMLINK, "filesys.maxsymlink", 1024, 1, 2147483647, 1, 1024) \
  X(TUNE_FILESYS_MAXTMP, "filesys.maxtmp", 1000000, 1, 2147483647, 1, 1000) \
  X(TUNE_FILESYS_RESTRICTSYMLINKS, "filesys.restrictsymlinks", 1, 0, 1, 1, 1) \
  X(TUNE_FILESYS_UTF8BOM, "filesys.utf8bom", 1, 0, 2, 1, 1) \
  X(TUNE_FILESYS_EXTENDLOWMARK, "filesys.extendlowmark", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_FILESYS_WINDOWS_LFN, "filesys.windows.lfn", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_FILESYS_CLIENT_NULLSYNC, "filesys.client.nullsync", 0, 0, 1, 1, 1) \
  X(TUNE_INDEX_DOMAIN_OWNER, "index.domain.owner", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_AUTOCOMPRESS, "lbr.autocompress", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_BUFSIZE, "lbr.bufsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_LBR_FABRICATE, "lbr.fabricate", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_PROXY_CASE, "lbr.proxy.case", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_RCS_EXISTCHECK, "lbr.rcs.existcheck", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_RCS_MAXLEN, "lbr.rcs.maxlen", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_REPLICA_NOTRANSFER, "lbr.replica.notransfer", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_RETRY_MAX, "lbr.retry.max", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_STAT_INTERVAL, "lbr.stat.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_S3_UPLOADRETRIES, "lbr.s3.uploadretries", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_S3_MULTIPART, "lbr.s3.multipart", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_S3_MULTIPARTSZ, "lbr.s3.multipartsz", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_VERIFY_IN, "lbr.verify.in", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_VERIFY_OUT, "lbr.verify.out", 1, 0, 1, 1, 1) \
  X(TUNE_LBR_VERIFY_SCRIPT_OUT, "lbr.verify.script.out", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_STORAGE_DELAY, "lbr.storage.delay", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_STORAGE_ALLOWSYMLINK, "lbr.storage.allowsymlink", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_STORAGE_SKIPKEYED, "lbr.storage.skipkeyed", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_STORAGE_THREADS, "lbr.storage.threads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_RCS_LOCKING, "lbr.rcs.locking", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LBR_UNLOADDEPOT_COMPRESS, "lbr.unloaddepot.compress", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LOG_CMDGRP_MAXLENGTH, "log.cmdgrp.maxlength", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_LOG_ORIGINHOST, "log.originhost", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_MAP_JOINMAX1, "map.joinmax1", 10000, 1, 2147483647, 1, 1000) \
  X(TUNE_MAP_JOINMAX2, "map.joinmax2", 1000000, 1, 2147483647, 1, 1000) \
  X(TUNE_MAP_LIMIT_MAXLOOKBACK, "map.limit.maxlookback", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_MAP_MAXWILD, "map.maxwild", 10, 1, 10, 1, 1) \
  X(TUNE_MAP_OVERLAY_LEGACY, "map.overlay.legacy", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_MERGE_DL_ENDEOL, "merge.dl.endeol", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_AUTOTUNE, "net.autotune", 1, 0, 2, 1, 1) \
  X(TUNE_NET_BUFSIZE, "net.bufsize", 65536, 1, 2147483647, 1, 1024) \
  X(TUNE_NET_DELTA_RPL_MINSIZE, "net.delta.rpl.minsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_NET_DELTA_RPL_THRESHOLD, "net.delta.rpl.threshold", 90, 0, 100, 1, 1) \
  X(TUNE_NET_DELTA_TRANSFER_MINSIZE, "net.delta.transfer.minsize", 131072, 0, 2147483647, 1, 1024) \
  X(TUNE_NET_DELTA_TRANSFER_THRESHOLD, "net.delta.transfer.threshold", 90, 0, 100, 1, 1) \
  X(TUNE_NET_KEEPALIVE_DISABLE, "net.keepalive.disable", 0, 0, 1, 1, 1000) \
  X(TUNE_NET_KEEPALIVE_IDLE, "net.keepalive.idle", 180, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_KEEPALIVE_INTERVAL, "net.keepalive.interval", 20, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_KEEPALIVE_COUNT, "net.keepalive.count", 6, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_HEARTBEAT_INTERVAL, "net.heartbeat.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_HEARTBEAT_WAIT, "net.heartbeat.wait", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_HEARTBEAT_MISSING_INTERVAL, "net.heartbeat.missing.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_HEARTBEAT_MISSING_WAIT, "net.heartbeat.missing.wait", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_HEARTBEAT_MISSING_COUNT, "net.heartbeat.missing.count", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_MAXFAULTPUB, "net.maxfaultpub", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_MAXCLOSEWAIT, "net.maxclosewait", 1000, 0, 2147483647, 1, 1024) \
  X(TUNE_NET_MAXWAIT, "net.maxwait", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_NET_NAGLE, "net.nagle", 2, 0, 2, 1, 1) \
  X(TUNE_NET_PARALLEL_MAX, "net.parallel.max", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_THREADS, "net.parallel.threads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_BATCH, "net.parallel.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_BATCHSIZE, "net.parallel.batchsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_NET_PARALLEL_CHECKALIVE, "net.parallel.checkalive", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_MIN, "net.parallel.min", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_MINSIZE, "net.parallel.minsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_NET_PARALLEL_SHELVE_THREADS, "net.parallel.shelve.threads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_SHELVE_BATCH, "net.parallel.shelve.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_SHELVE_MIN, "net.parallel.shelve.min", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_SUBMIT_THREADS, "net.parallel.submit.threads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_SUBMIT_BATCH, "net.parallel.submit.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_SUBMIT_MIN, "net.parallel.submit.min", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARALLEL_SYNC_SVRTHREADS, "net.parallel.sync.svrthreads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_PARTIALVARS_MAX, "net.partialvars.max", 67108864, 0, 2147483647, 1, 1024) \
  X(TUNE_NET_QUICKACK, "net.quickack", 0, 0, 1, 1, 1) \
  X(TUNE_NET_RCVBUFLOWMARK, "net.rcvbuflowmark", 0, 0, 32768, 1, 1024) \
  X(TUNE_NET_RCVBUFMAXSIZE, "net.rcvbufmaxsize", 104857600, 1, 1073741824, 1, 1024) \
  X(TUNE_NET_RCVBUFSIZE, "net.rcvbufsize", 1048576, 1, 2147483647, 1, 1024) \
  X(TUNE_NET_REUSEPORT, "net.reuseport", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_NET_RFC3484, "net.rfc3484", 0, 0, 1, 1, 1) \
  X(TUNE_NET_SENDLIMIT, "net.sendlimit", 4096, 1, 2147483647, 1, 1024) \
  X(TUNE_NET_TCPSIZE, "net.tcpsize", 524288, 1024, 268435456, 1024, 1024) \
  X(TUNE_NET_BACKLOG, "net.backlog", 128, 1, 65536, 1, 1024) \
  X(TUNE_NET_X3_MINSIZE, "net.x3.minsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_PROXY_DELIVER_FIX, "proxy.deliver.fix", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_PROXY_MONITOR_INTERVAL, "proxy.monitor.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_PROXY_MONITOR_LEVEL, "proxy.monitor.level", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_PROXY_CLEARCACHETHRESH, "proxy.clearcachethresh", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_PROXY_SUPPRESSWARNINGS, "proxy.suppresswarnings", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RCS_MAXINSERT, "rcs.maxinsert", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RCS_NOFSYNC, "rcs.nofsync", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RMT_ALLOW_REMOTEUSER, "rmt.allow.remoteuser", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RMT_ENFORCE_SERVICEUSERTYPE, "rmt.enforce.serviceusertype", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPC_DELAY, "rpc.delay", 0, 0, 2147483647, 1, 1) \
  X(TUNE_RPC_DURABLEWAIT, "rpc.durablewait", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPC_HIMARK, "rpc.himark", 2000, 2000, 2147483647, 1, 1024) \
  X(TUNE_RPC_LOWMARK, "rpc.lowmark", 700, 700, 2147483647, 1, 1024) \
  X(TUNE_RPC_IPADDR_MISMATCH, "rpc.ipaddr.mismatch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_ARCHIVE_GRAPH, "rpl.archive.graph", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_AWAITJNL_COUNT, "rpl.awaitjnl.count", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_AWAITJNL_INTERVAL, "rpl.awaitjnl.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_BUFFER_RELEASE, "rpl.buffer.release", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_RPL_CHECKSUM_AUTO, "rpl.checksum.auto", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_CHECKSUM_CHANGE, "rpl.checksum.change", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_CHECKSUM_TABLE, "rpl.checksum.table", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_COMPRESS, "rpl.compress", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_COUNTER_HOOK, "rpl.counter.hook", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_DEFERRED_SENDS, "rpl.deferred.sends", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FILTER_EXPAND, "rpl.filter.expand", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FILTER_EXPAND_BATCH, "rpl.filter.expand.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FILTER_EXPAND_THREADS, "rpl.filter.expand.threads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FILTER_RESTRICT, "rpl.filter.restrict", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FILTER_RESTRICT_BATCH, "rpl.filter.restrict.batch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FILTER_RESTRICT_THREADS, "rpl.filter.restrict.threads", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_JNL_BATCH_SIZE, "rpl.jnl.batch.size", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_RPL_JNLWAIT_ADJUST, "rpl.jnlwait.adjust", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_JNLWAIT_INTERVAL, "rpl.jnlwait.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_JNLWAIT_MAX, "rpl.jnlwait.max", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_JOURNAL_ACK, "rpl.journal.ack", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_JOURNAL_ACK_MIN, "rpl.journal.ack.min", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_JOURNALCOPY_LOCATION, "rpl.journalcopy.location", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_LABELS_GLOBAL, "rpl.labels.global", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_REPLAY_USERRP, "rpl.replay.userrp", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_TRACK_BEHIND, "rpl.track.behind", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_TRACK_BEHIND_INTERVAL, "rpl.track.behind.interval", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_VERIFY_CACHE, "rpl.verify.cache", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_VERIFY_SHARED, "rpl.verify.shared", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_PULL_ARCHIVEDEPOTS, "rpl.pull.archivedepots", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RUN_CLIENTEXTS_ALLOW, "run.clientexts.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RUN_MOVE_ALLOW, "run.move.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RUN_OBLITERATE_ALLOW, "run.obliterate.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RUN_PRUNE_ALLOW, "run.prune.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RUN_RENAMECLIENT_ALLOW, "run.renameclient.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RUN_UNZIP_USER_ALLOW, "run.unzip.user.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RUN_USERS_AUTHORIZE, "run.users.authorize", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_COMMANDLIMITS, "server.commandlimits", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_CTRLC_FILECLEANUP, "server.ctrlc.filecleanup", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_EXTENSIONS_ALLOW_ADMIN, "server.extensions.allow.admin", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_EXTENSIONS_ALLOW_UNSIGNED, "server.extensions.allow.unsigned", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_FILECHARSET, "server.filecharset", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_LOCKS_ARCHIVE, "server.locks.archive", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_LOCKS_SYNC, "server.locks.sync", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_LOCKS_GLOBAL, "server.locks.global", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_ALLOWFETCH, "server.allowfetch", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_ALLOWPUSH, "server.allowpush", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_ALLOWREMOTELOCKING, "server.allowremotelocking", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_ALLOWREWRITE, "server.allowrewrite", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_GLOBAL_CLIENT_VIEWS, "server.global.client.views", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_OOM_ADJ_SCORE, "server.oom_adj_score", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_MAXCOMMANDS, "server.maxcommands", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SERVER_MAXCOMMANDS_ALLOW, "server.maxcommands.allow", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_FILETYPE_BYPASSLOCK, "filetype.bypasslock", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_FILETYPE_MAXTEXTSIZE, "filetype.maxtextsize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SPEC_HASHBUCKETS, "spec.hashbuckets", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SPEC_CUSTOM, "spec.custom", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_STREAMVIEW_DOTS_LOW, "streamview.dots.low", 0, 0, 1, 1, 1) \
  X(TUNE_STREAMVIEW_SORT_REMAP, "streamview.sort.remap", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SUBMIT_COLLISION_CHECK, "submit.collision.check", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SUBMIT_FORCENORETRANSFER, "submit.forcenoretransfer", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SUBMIT_NORETRANSFER, "submit.noretransfer", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SUBMIT_ALLOWBGTRANSFER, "submit.allowbgtransfer", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SUBMIT_AUTOBGTRANSFER, "submit.autobgtransfer", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SUBMIT_UNLOCKLOCKED, "submit.unlocklocked", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SUBMIT_STORAGEFIELDS, "submit.storagefields", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_TRAIT_STORAGEDEPOT_MIN, "trait.storagedepot.min", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SWITCH_STREAM_UNRELATED, "switch.stream.unrelated", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_PUSH_UNLOCKLOCKED, "push.unlocklocked", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_MEMORY_POOLFREE, "sys.memory.poolfree", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_PROCFREE, "sys.memory.procfree", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_POOLGROWINC, "sys.memory.poolgrowinc", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_PROCGROWINC, "sys.memory.procgrowinc", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_SUBPOOLS, "sys.memory.subpools", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_LIMIT, "sys.memory.limit", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_DEBUG, "sys.memory.debug", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_CMD_MEMORY_POOLFREE, "cmd.memory.poolfree", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_CMD_MEMORY_PROCFREE, "cmd.memory.procfree", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_CMD_MEMORY_LIMIT, "cmd.memory.limit", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_CMD_MEMORY_FLUSHPOOL, "cmd.memory.flushpool", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_CMD_MEMORY_LISTPOOLS, "cmd.memory.listpools", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_CMD_MEMORY_CHKPT, "cmd.memory.chkpt", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_SHOWERRORS, "sys.memory.mi.showerrors", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_SHOWSTATS, "sys.memory.mi.showstats", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_VERBOSE, "sys.memory.mi.verbose", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_EAGERCOMMIT, "sys.memory.mi.eagercommit", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_ARENAEAGERCOMMIT, "sys.memory.mi.arenaeagercommit", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_PURGEDECOMMITS, "sys.memory.mi.purgedecommits", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_ALLOWLARGEOSPAGES, "sys.memory.mi.allowlargeospages", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_RESERVEHUGEOSPAGES, "sys.memory.mi.reservehugeospages", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_RESERVEHUGEOSPAGESAT, "sys.memory.mi.reservehugeospagesat", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_RESERVEOSMEMORY, "sys.memory.mi.reserveosmemory", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_DEPRECATEDSEGMENTCACHE, "sys.memory.mi.deprecatedsegmentcache", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_DEPRECATEDPAGERESET, "sys.memory.mi.deprecatedpagereset", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_ABANDONEDPAGEPURGE, "sys.memory.mi.abandonedpagepurge", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_DEPRECATEDSEGMENTRESET, "sys.memory.mi.deprecatedsegmentreset", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_EAGERCOMMITDELAY, "sys.memory.mi.eagercommitdelay", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_PURGEDELAY, "sys.memory.mi.purgedelay", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_USENUMANODES, "sys.memory.mi.usenumanodes", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_LIMITOSALLOC, "sys.memory.mi.limitosalloc", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_OSTAG, "sys.memory.mi.ostag", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_MAXERRORS, "sys.memory.mi.maxerrors", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_MAXWARNINGS, "sys.memory.mi.maxwarnings", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_MAXSEGMENTRECLAIM, "sys.memory.mi.maxsegmentreclaim", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_DESTROYONEXIT, "sys.memory.mi.destroyonexit", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_ARENARESERVE, "sys.memory.mi.arenareserve", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_ARENAPURGEMULT, "sys.memory.mi.arenapurgemult", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_MI_PURGEEXTENDDELAY, "sys.memory.mi.purgeextenddelay", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_MEMORY_STACKSIZE, "sys.memory.stacksize", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_MAX_PAUSE_TIME, "sys.pressure.max.pause.time", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_PRESSURE_MAX_PAUSED, "sys.pressure.max.paused", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_PRESSURE_MEM_HIGH, "sys.pressure.mem.high", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_MEM_HIGH_DURATION, "sys.pressure.mem.high.duration", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_MEM_MEDIUM, "sys.pressure.mem.medium", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_MEM_MEDIUM_DURATION, "sys.pressure.mem.medium.duration", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_OS_CPU_HIGH, "sys.pressure.os.cpu.high", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_PRESSURE_OS_CPU_HIGH_DURATION, "sys.pressure.os.cpu.high.duration", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_PRESSURE_OS_MEM_HIGH, "sys.pressure.os.mem.high", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_OS_MEM_HIGH_DURATION, "sys.pressure.os.mem.high.duration", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_OS_MEM_MEDIUM, "sys.pressure.os.mem.medium", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_PRESSURE_OS_MEM_MEDIUM_DURATION, "sys.pressure.os.mem.medium.duration", 0, 0, 2147483647, 1, 1024) \
  X(TUNE_SYS_RENAME_MAX, "sys.rename.max", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_RENAME_WAIT, "sys.rename.wait", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_THREADING_GROUPS, "sys.threading.groups", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_TYPES_ALLOW64, "sys.types.allow64", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SYS_TYPES_TEXT_STORAGE_BEHAVIOR, "sys.types.text.storage.behavior", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FORWARD_ALL, "rpl.forward.all", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_FORWARD_LOGIN, "rpl.forward.login", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_PULL_POSITION, "rpl.pull.position", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_PULL_RELOAD, "rpl.pull.reload", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_SSL_SECONDARY_SUITE, "ssl.secondary.suite", 0, 0, 1, 1, 1) \
  X(TUNE_SSL_CLIENT_TIMEOUT, "ssl.client.timeout", 30, 1, 2147483647, 1, 1) \
  X(TUNE_SSL_CLIENT_TLS_VERSION_MIN, "ssl.client.tls.version.min", 12, 10, 13, 1, 1) \
  X(TUNE_SSL_CLIENT_TLS_VERSION_MAX, "ssl.client.tls.version.max", 13, 10, 13, 1, 1) \
  X(TUNE_SSL_CLIENT_TRUST_NAME, "ssl.client.trust.name", 1, 0, 2, 1, 1) \
  X(TUNE_SSL_CLIENT_CERT_VALIDATE, "ssl.client.cert.validate", 1, 0, 2, 1, 1) \
  X(TUNE_SSL_TLS_VERSION_MIN, "ssl.tls.version.min", 12, 10, 13, 1, 1) \
  X(TUNE_SSL_TLS_VERSION_MAX, "ssl.tls.version.max", 12, 10, 13, 1, 1) \
  X(TUNE_SSL_ENABLE_ETM, "ssl.enable.etm", 1, 0, 1, 1, 1) \
  X(TUNE_SSL_HANDSHAKE_BLOCKING, "ssl.handshake.blocking", 0, 0, 1, 1, 1) \
  X(TUNE_TRIGGERS_IO, "triggers.io", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_ISTAT_MIMIC_ICHANGES, "istat.mimic.ichanges", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_INFO_V9AUTH_USERCHECK, "info.v9auth.usercheck", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_AUTH_AUTOLOGINPROMPT, "auth.autologinprompt", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_RPL_SUBMIT_NOCOPY, "rpl.submit.nocopy", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_AUTH_2FA_PERSIST, "auth.2fa.persist", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_AUTH_TICKETS_NOUNLOCKED, "auth.tickets.nounlocked", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_AUTH_SSO_ALLOW_PASSWD, "auth.sso.allow.passwd", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_AUTH_SSO_NONLDAP, "auth.sso.nonldap", 0, 0, 2147483647, 1, 1000) \
  X(TUNE_ZLIB_COMPRESSION_LEVEL, "zlib.compression.level", -1, -1, 9, 1, 1) \
  X(TUNE_ZLIB_DISABLE_OPTIM, "zlib.disable.optim", 0, 0, 2147483647, 1, 1000)
