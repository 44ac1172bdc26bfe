// The page's routes in hash history (the page stays "index.html") and the guard before every navigation.
import { createRouter, createWebHashHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import { updateState } from '../stores/updates'
import { onUpdateRequired } from './updateRequired'
import { useUserStore } from '../stores/user'
import Editor from '../views/Editor.vue'
import Login from '../views/Login.vue'
import Start from '../views/Start.vue'
import UpdateRequired from '../views/UpdateRequired.vue'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
  }
}

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/start' },
  { path: '/login', component: Login },
  { path: '/update-required', component: UpdateRequired },
  { path: '/start', component: Start, meta: { requiresAuth: true } },
  { path: '/editor', component: Editor, meta: { requiresAuth: true } },
]

// Where a navigation to `target` ends: an unsupported version keeps the page on "/update-required", and a
// route that requires sign-in sends a signed-out user to "/login".
export function guardedPath(
  target: { path: string; requiresAuth: boolean },
  state: { unsupported: boolean; loggedIn: boolean },
): string | null {
  if (state.unsupported && target.path !== '/update-required') return '/update-required'
  if (target.requiresAuth && !state.loggedIn) return '/login'
  return null
}

export function createAppRouter(history: RouterHistory = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach((to) => {
    const user = useUserStore()
    const redirect = guardedPath(
      { path: to.path, requiresAuth: to.meta.requiresAuth === true },
      { unsupported: updateState.unsupportedMessage !== null, loggedIn: user.isLoggedIn },
    )
    return redirect === null ? true : { path: redirect, replace: true }
  })
  return router
}

export const router = createAppRouter()

// The page's own router follows the REST client's word that this version is refused.
onUpdateRequired(() => router.replace('/update-required'))
