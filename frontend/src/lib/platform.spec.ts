import { describe, expect, it } from 'vitest'
import { platformTexts } from './platform'

describe('platform texts', () => {
  it.each([
    [undefined, 'Windows 打印队列', 'Windows 打印服务（Print Spooler）当前未运行，共享打印和本地打印暂时无法处理。'],
    ['windows', 'Windows 打印队列', 'Windows 打印服务（Print Spooler）当前未运行，共享打印和本地打印暂时无法处理。'],
    // The simulated print system is a Windows spooler.
    ['sim', 'Windows 打印队列', 'Windows 打印服务（Print Spooler）当前未运行，共享打印和本地打印暂时无法处理。'],
    ['cups', 'CUPS 打印队列', 'CUPS 打印服务当前未运行，共享打印和本地打印暂时无法处理。'],
  ])('%s', (printSystem, queueTitle, spoolerDown) => {
    const t = platformTexts(printSystem === undefined ? null : { printSystem })
    expect([t.queueTitle, t.spoolerDown]).toEqual([queueTitle, spoolerDown])
    // A CUPS node never speaks of the Windows spooler.
    if (printSystem === 'cups') expect(JSON.stringify(t)).not.toMatch(/Windows|Spooler/)
  })
})
