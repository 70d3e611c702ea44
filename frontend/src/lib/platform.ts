// Texts that name the print system the node drives. The status answer says
// which one it is ("windows", "cups", or "sim", the simulated Windows
// spooler the tests run on); a node that does not say is taken for Windows.
import type { Status } from '../api/status'

export interface PlatformTexts {
  /** The spooler panel's first line. */
  spoolerDown: string
  /** Tooltip of the button that opens the system's printer settings. */
  devicesTip: string
  queueTitle: string
  queueText: string
  repairWarn: string
  repairKeeps: string
  repairRunning: string
  repairDone: string
  /** Where the printer states of the status monitor come from. */
  monitorDesc: string
  autoStartDesc: string
  /** The self-check's long-running card and its manual guide. */
  powerDesc: string
  sleepTip: string
  nicTip: string
  guideSleep: string
  guideNic: string
  guideNote: string
  openPowerLabel: string
  openNetworkLabel: string
}

const WINDOWS: PlatformTexts = {
  spoolerDown: 'Windows 打印服务（Print Spooler）当前未运行，共享打印和本地打印暂时无法处理。',
  devicesTip: '打开 Windows 原生“设备和打印机”界面',
  queueTitle: 'Windows 打印队列',
  queueText: '作业卡住或打印服务异常时，可清空全部 Windows 打印队列文件并重启 Print Spooler；不会删除Velora打印服务自己的历史和数据。',
  repairWarn:
    '将删除 Windows 打印队列中的所有未完成作业（所有打印机），并重启 Windows 打印服务（Print Spooler）。 正在打印的任务会被中断，使用共享打印机的客户端也会短暂中断。',
  repairKeeps: '本操作只清空 Windows 打印队列，不会删除Velora打印服务自己的作业历史和数据。',
  repairRunning: '正在清空 Windows 打印队列并重启打印服务…',
  repairDone: '已清空 Windows 打印队列并重启打印服务',
  monitorDesc: '默认关闭 · 开启后列表显示就绪/脱机/缺纸/卡纸等状态（由 Windows 打印队列提供，具体取决于驱动上报），关闭则只显示共享/未共享',
  autoStartDesc: '随 Windows 启动自动运行本服务',
  powerDesc:
    '服务端需要长期在线：关闭自动睡眠/休眠，避免无人操作时整机停止响应；关闭网卡电源管理，避免系统在空闲时关闭网卡。设置会修改当前 Windows 电源计划，可随时在系统里恢复。',
  sleepTip: '关闭当前电源计划的自动睡眠/休眠',
  nicTip: '关闭物理网卡“允许计算机关闭此设备以节约电源”',
  guideSleep:
    '控制面板 → 电源选项 → 更改计划设置 → 更改高级电源设置 → 睡眠 → 在此时间后睡眠 / 在此时间后休眠，将“交流电源”和“电池”都设为 0（从不）。',
  guideNic: '设备管理器 → 网络适配器 → 双击物理网卡 → 电源管理 → 取消勾选“允许计算机关闭此设备以节约电源”。多块网卡需要分别设置。',
  guideNote: '设置完成后如仍未生效，请重启电脑或重新启用对应网卡。一键操作只修改当前电源计划和匹配到的物理网卡，不会修改驱动。',
  openPowerLabel: '打开电源选项',
  openNetworkLabel: '打开设备管理器',
}

const CUPS: PlatformTexts = {
  spoolerDown: 'CUPS 打印服务当前未运行，共享打印和本地打印暂时无法处理。',
  devicesTip: '打开 CUPS 打印服务的打印机管理页面',
  queueTitle: 'CUPS 打印队列',
  queueText: '作业卡住或打印服务异常时，可清空全部 CUPS 打印队列并重启 CUPS 打印服务；不会删除Velora打印服务自己的历史和数据。',
  repairWarn:
    '将删除 CUPS 打印队列中的所有未完成作业（所有打印机），并重启 CUPS 打印服务。 正在打印的任务会被中断，使用共享打印机的客户端也会短暂中断。',
  repairKeeps: '本操作只清空 CUPS 打印队列，不会删除Velora打印服务自己的作业历史和数据。',
  repairRunning: '正在清空 CUPS 打印队列并重启打印服务…',
  repairDone: '已清空 CUPS 打印队列并重启打印服务',
  monitorDesc: '默认关闭 · 开启后列表显示就绪/脱机/缺纸/卡纸等状态（由 CUPS 打印服务提供，具体取决于驱动上报），关闭则只显示共享/未共享',
  autoStartDesc: '随系统启动自动运行本服务',
  powerDesc:
    '服务端需要长期在线：关闭自动睡眠/休眠，避免无人操作时整机停止响应；关闭网卡电源管理，避免系统在空闲时关闭网卡。设置会屏蔽系统的睡眠与休眠（systemd），需要 root 权限，可随时用 systemctl unmask 恢复。',
  sleepTip: '屏蔽系统的睡眠、挂起与休眠（需要 root 权限）',
  nicTip: '禁止系统在空闲时关闭物理网卡（需要 root 权限）',
  guideSleep:
    '桌面的“设置 → 电源”里关闭“自动挂起”；没有桌面时以 root 运行 systemctl mask sleep.target suspend.target hibernate.target hybrid-sleep.target，并把 /etc/systemd/logind.conf 的 IdleAction 设为 ignore。',
  guideNic:
    '以 root 把每块物理网卡的 /sys/class/net/网卡名/device/power/control 写为 on。这项设置在重启后恢复默认，需要长期生效时请添加相应的 udev 规则。',
  guideNote: '设置完成后如仍未生效，请重启电脑。一键操作只屏蔽睡眠目标、修改匹配到的物理网卡，不会修改驱动。',
  openPowerLabel: '打开电源设置',
  openNetworkLabel: '打开网络设置',
}

export function platformTexts(status: Pick<Status, 'printSystem'> | null | undefined): PlatformTexts {
  return status?.printSystem === 'cups' ? CUPS : WINDOWS
}
