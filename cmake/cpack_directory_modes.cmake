# SPDX-License-Identifier: MIT
# Run by cpack once a package's files are staged, before it packs them. The
# directories that the staging made have the umask's modes (0700 under umask
# 077); they get 0755, as Debian asks. install() set the files' own modes.
file(CHMOD_RECURSE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
